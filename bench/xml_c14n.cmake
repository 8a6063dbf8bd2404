# Canonicalization speed against xmllint on the same documents (0.25, 1 and
# 4 MB by default). A build target only: run build/bin/xml_c14n_bench by hand
# (it is not a timed test).
add_executable(xml_c14n_bench ${CMAKE_CURRENT_LIST_DIR}/xml_c14n_bench.cpp)
target_link_libraries(xml_c14n_bench PRIVATE marten_xml)
