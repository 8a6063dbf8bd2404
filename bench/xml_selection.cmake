# The signature transforms' usual selections at 1 and 10 MB against the
# selection code of commit 4bd9dc5 and against xmllint plus openssl. Build
# targets only: run build/bin/xml_selection_bench by hand (not a timed test).
add_executable(xml_selection_bench ${CMAKE_CURRENT_LIST_DIR}/xml_selection_bench.cpp)
target_link_libraries(xml_selection_bench PRIVATE marten_xml OpenSSL::Crypto)

# 4bd9dc5's selection code, taken from git as the bench is built, beside the
# parts of today's library it needs (parsing, errors): the reference that
# evaluated every selection in the host. Left out where the history is not
# there (a shallow clone).
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} cat-file -e 4bd9dc5^{commit}
                  RESULT_VARIABLE selection_reference_missing OUTPUT_QUIET ERROR_QUIET)
  if(selection_reference_missing EQUAL 0)
    set(old_dir ${CMAKE_CURRENT_BINARY_DIR}/selection_4bd9dc5)
    set(old_sources ${old_dir}/xpath_selection.cpp)
    # With the stream's header of its day: the subtree selection it fills.
    add_custom_command(
      OUTPUT ${old_dir}/xpath_selection.cpp ${old_dir}/xpath_selection.h ${old_dir}/c14n_stream.h
      COMMAND ${CMAKE_COMMAND} -E make_directory ${old_dir}
      COMMAND sh -c "${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} show 4bd9dc5:libmarten/xml/xpath_selection.cpp > ${old_dir}/xpath_selection.cpp"
      COMMAND sh -c "${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} show 4bd9dc5:libmarten/xml/xpath_selection.h > ${old_dir}/xpath_selection.h"
      COMMAND sh -c "${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} show 4bd9dc5:libmarten/xml/c14n_stream.h > ${old_dir}/c14n_stream.h"
      COMMENT "Taking 4bd9dc5's selection code from git" VERBATIM)
    set(xml_dir ${CMAKE_CURRENT_LIST_DIR}/../libmarten/xml)
    add_executable(xml_selection_bench_4bd9dc5 ${CMAKE_CURRENT_LIST_DIR}/xml_selection_bench.cpp ${old_sources}
                   ${xml_dir}/xml_doc_holder.cpp ${xml_dir}/xml_exception.cpp ${xml_dir}/utf16.cpp
                   ${xml_dir}/text_buffer.cpp)
    target_compile_definitions(xml_selection_bench_4bd9dc5 PRIVATE SELECTION_ONLY)
    # The old header first: it is the one the old code and the driver see.
    target_include_directories(xml_selection_bench_4bd9dc5 BEFORE PRIVATE ${old_dir})
    target_include_directories(xml_selection_bench_4bd9dc5 PRIVATE ${xml_dir} ${xml_dir}/..)
    target_link_libraries(xml_selection_bench_4bd9dc5 PRIVATE PkgConfig::LIBXML2 marten_player)
    add_dependencies(xml_selection_bench xml_selection_bench_4bd9dc5)
  endif()
endif()
