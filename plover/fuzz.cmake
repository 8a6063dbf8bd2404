# libFuzzer targets over the certificate library, built with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer and run for a bounded time like the project's other fuzzers.
find_program(PLOVER_CLANGXX clang++-14)
# The library's byte-text decoder (with its form for long texts, which needs the 2023 standard's
# strings), its open that never waits, its path forms and its output writer are hostcore's.
include(${PROJECT_SOURCE_DIR}/hostcore/judges/sources.cmake)
set(PLOVER_FUZZ_SUPPORT ${PROJECT_SOURCE_DIR}/hostcore/byte_text.cpp
                        ${PROJECT_SOURCE_DIR}/hostcore/byte_text_parallel.cpp
                        ${PROJECT_SOURCE_DIR}/hostcore/parallel_work.cpp
                        ${PROJECT_SOURCE_DIR}/hostcore/open_without_blocking.cpp
                        ${PROJECT_SOURCE_DIR}/hostcore/path_text.cpp
                        ${TANDRIL_JUDGES_SOURCES})

function(plover_fuzz_target name source)
  if(NOT PLOVER_CLANGXX)
    return()
  endif()
  set(bin ${CMAKE_CURRENT_BINARY_DIR}/${name})
  add_custom_command(
    OUTPUT ${bin}
    COMMAND ${PLOVER_CLANGXX} -std=c++2b -g -O1 -fsanitize=fuzzer,address,undefined
            -fno-sanitize-recover=undefined -I${PROJECT_SOURCE_DIR}/plover -I${PROJECT_SOURCE_DIR}/hostcore -I${TANDRIL_JUDGES_DIR}
            -I/usr/include/jsoncpp
            ${CMAKE_CURRENT_SOURCE_DIR}/${source} ${PLOVER_STL_SOURCES} ${PLOVER_FUZZ_SUPPORT}
            -ljsoncpp -lcrypto -lacl -lattr -o ${bin}
    DEPENDS ${source} ${PLOVER_STL_SOURCES} ${PLOVER_FUZZ_SUPPORT}
    COMMENT "Building the ${name} fuzz target")
  add_custom_target(${name}_build ALL DEPENDS ${bin})
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
  file(MAKE_DIRECTORY ${corpus})
  add_test(NAME plover.${name}
           COMMAND ${bin} -max_total_time=30 -rss_limit_mb=2048 -max_len=4096
                   -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/${name}- ${corpus} ${ARGN})
  set_tests_properties(plover.${name} PROPERTIES TIMEOUT 120)
endfunction()
