# Helpers shared by every directory of the project.

# The sanitizer builds turn ZELVO_WERROR off: g++ warns falsely about code it
# has instrumented (-Wmaybe-uninitialized above all); the warnings still show.
option(ZELVO_WERROR "Treat compiler warnings as errors" ON)
set(ZELVO_WARNINGS -Wall -Wextra)
if(ZELVO_WERROR)
  list(APPEND ZELVO_WARNINGS -Werror)
endif()
# libstdc++ 12's stable algorithms call get_temporary_buffer, deprecated since
# C++17, and clang (the fuzz build) reports that at our instantiations.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(APPEND ZELVO_WARNINGS -Wno-error=deprecated-declarations)
endif()

function(zelvo_warnings target)
  target_compile_options(${target} PRIVATE ${ZELVO_WARNINGS})
endfunction()

# zelvo_library(<target> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# One static library per source directory; headers are included from src/.
function(zelvo_library target)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${target} STATIC ${A_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  zelvo_warnings(${target})
endfunction()

# zelvo_test(<target> SOURCES ... [DEPS ...])
# A GoogleTest executable; every TEST is registered with CTest.
function(zelvo_test target)
  cmake_parse_arguments(A "NEEDS_DISPLAY" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${A_SOURCES})
  if(A_NEEDS_DISPLAY)
    # Without a display of the caller's the program gets a private Xvfb.
    set_target_properties(${target} PROPERTIES
      CROSSCOMPILING_EMULATOR "${PROJECT_SOURCE_DIR}/scripts/with-display")
  endif()
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${target} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main)
  zelvo_warnings(${target})
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
endfunction()
