# normalize_lan_key on its own, so the device service can use it without the
# rest of src/lib. Included from src/lib/CMakeLists.txt (and, until the lead wires
# it there, from tests/lan_client).
zelvo_library(zelvo_lib_lan_key
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/lan_key.cpp
  DEPS zelvo_platform_common
  PRIVATE_DEPS zelvo_lan_client zelvo_platform_crypto zelvo_platform_encoding)
