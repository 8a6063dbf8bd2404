# The judges' sources, one list for every build that compiles them (the hosts, wren32's i386
# build, the fuzzers): a file added here reaches all of them.
set(TANDRIL_JUDGES_DIR ${CMAKE_CURRENT_LIST_DIR})
# Where page acts are judged and written: the code-folder list as the hosts read it, the
# protected places (taken once, watched for change), the user a root host acts as, the folder
# walks and the one output writer, the start of every host, and what a host starts.
set(TANDRIL_JUDGES_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/entry_names.cpp
  ${CMAKE_CURRENT_LIST_DIR}/folder_walk.cpp
  ${CMAKE_CURRENT_LIST_DIR}/library_folders.cpp
  ${CMAKE_CURRENT_LIST_DIR}/protected_places.cpp
  ${CMAKE_CURRENT_LIST_DIR}/named_code.cpp
  ${CMAKE_CURRENT_LIST_DIR}/place_watch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/served_user.cpp
  ${CMAKE_CURRENT_LIST_DIR}/started_program.cpp
  ${CMAKE_CURRENT_LIST_DIR}/output_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/host_hidden.cpp
  ${CMAKE_CURRENT_LIST_DIR}/host_start.cpp
  ${CMAKE_CURRENT_LIST_DIR}/code_folder_list.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bare_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bare_system_hosted.cpp
)
# The one way libraries named by pages, settings or the platform are judged and opened.
set(TANDRIL_LOADER_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/shared_library.cpp
  ${CMAKE_CURRENT_LIST_DIR}/elf_dynamic.cpp
)
