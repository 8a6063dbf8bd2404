# The loader's judge: how the audit module is built, with no needed names.
# The dynamic loader's judge: loaded by the dynamic loader into a namespace of its own before
# anything else in a host's process, with the hosts' own list of code folders compiled in
# (code_folder_list.cpp). It needs nothing the dynamic loader would look up for it: no C library,
# no C++ runtime, no needed names at all, only system calls of its own (bare_system_calls.cpp).
# libgcc's helpers are linked in whole. Tests build other audit libraries the same way: MAIN in place
# of the judge's own file, DEFINITIONS for the list's code.
function(tandril_loader_judge_library name)
  cmake_parse_arguments(_judge "" "MAIN" "DEFINITIONS" ${ARGN})
  set(_dir ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
  if(NOT _judge_MAIN)
    set(_judge_MAIN ${_dir}/loader_judge.cpp)
  endif()
  add_library(${name} SHARED ${_judge_MAIN} ${_dir}/code_folder_list.cpp ${_dir}/bare_text.cpp
                             ${_dir}/bare_system_calls.cpp)
  target_include_directories(${name} PRIVATE ${_dir})
  target_compile_definitions(${name} PRIVATE ${_judge_DEFINITIONS})
  set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON PREFIX "lib")
  # Nothing the compiler adds may call into a runtime: no exceptions, no guarded statics, no stack
  # checks, and no copy loops turned back into calls of the copy routines written here.
  target_compile_options(${name} PRIVATE -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
                                         -fno-stack-protector -fno-tree-loop-distribute-patterns)
  target_link_options(${name} PRIVATE -nostdlib -Wl,--no-undefined -Wl,--as-needed)
  target_link_libraries(${name} PRIVATE gcc)
endfunction()
