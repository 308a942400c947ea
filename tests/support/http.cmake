# The mock account API (HTTPS on 127.0.0.1 with a test CA made at run time).
# Included by the tests that need it; safe to include more than once.
if(NOT TARGET zelvo_test_support_http)
  pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  add_library(zelvo_test_support_http STATIC ${CMAKE_CURRENT_LIST_DIR}/mock_account_api.cpp)
  target_include_directories(zelvo_test_support_http PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(zelvo_test_support_http
    PUBLIC zelvo_asio nlohmann_json::nlohmann_json
    PRIVATE PkgConfig::CPP_HTTPLIB OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
  zelvo_warnings(zelvo_test_support_http)
endif()

# A signed update feed for the updater's tests and the end-to-end runs.
if(NOT TARGET zelvo_test_support_update)
  pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
  add_library(zelvo_test_support_update STATIC ${CMAKE_CURRENT_LIST_DIR}/update_feed.cpp)
  target_include_directories(zelvo_test_support_update PUBLIC ${CMAKE_CURRENT_LIST_DIR} ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(zelvo_test_support_update
    PUBLIC zelvo_test_support_http zelvo_platform_common
    PRIVATE zelvo_platform_encoding PkgConfig::LIBARCHIVE OpenSSL::Crypto nlohmann_json::nlohmann_json)
  zelvo_warnings(zelvo_test_support_update)
endif()
