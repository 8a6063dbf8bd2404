# The 8-bit code-page converters against iconv on the same 10 MB text. A build target
# only: run build/bin/code_pages_bench by hand (it is not a timed test).
add_executable(code_pages_bench ${CMAKE_CURRENT_LIST_DIR}/code_pages_bench.cpp)
target_link_libraries(code_pages_bench PRIVATE marten_framework)
