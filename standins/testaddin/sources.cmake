# Sources of the test add-in, shared by the native and the i386 build.
set(TESTADDIN_SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_addin.cpp)

# The same add-in as vendors ship theirs: its class list in a library beside it, found through
# RUNPATH $ORIGIN alone. Both land in the folder `out`, which tests copy beside a copy of the host.
function(testaddin_with_library_beside target output out)
  add_library(${target}_classes SHARED ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/default_classes.c)
  set_target_properties(${target}_classes PROPERTIES OUTPUT_NAME testaddin_classes C_VISIBILITY_PRESET hidden
    LIBRARY_OUTPUT_DIRECTORY ${out})
  add_library(${target} SHARED ${TESTADDIN_SOURCES})
  target_compile_definitions(${target} PRIVATE TESTADDIN_CLASSES_BESIDE)
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../../include)
  target_link_libraries(${target} PRIVATE ${target}_classes Threads::Threads)
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${output} LIBRARY_OUTPUT_DIRECTORY ${out}
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
    BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "$ORIGIN")
  target_link_options(${target} PRIVATE -Wl,--no-undefined -Wl,--enable-new-dtags)
endfunction()
