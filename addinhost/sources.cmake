# Source lists shared by the native build and the i386 build of the add-in host.
set(ADDINHOST_CORE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/wire_keys.cpp
  ${CMAKE_CURRENT_LIST_DIR}/args.cpp
  ${CMAKE_CURRENT_LIST_DIR}/out_channel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scriptable.cpp
  ${CMAKE_CURRENT_LIST_DIR}/variant_json.cpp
  ${CMAKE_CURRENT_LIST_DIR}/frame_buffer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/addin_library.cpp
  ${CMAKE_CURRENT_LIST_DIR}/adapter_native.cpp
  ${CMAKE_CURRENT_LIST_DIR}/addin_site.cpp
  ${CMAKE_CURRENT_LIST_DIR}/addin_service.cpp
  ${CMAKE_CURRENT_LIST_DIR}/host_loop.cpp
)
set(ADDINHOST_PROGRAM_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/build_constants.cpp
)
