# Certificate parsing and property reading against OpenSSL's own parse-and-print, same run. A
# build target only: run build/bin/plover_cert_bench by hand (it is not a timed test).
add_executable(plover_cert_print_ref ${CMAKE_CURRENT_LIST_DIR}/cert_print_ref.c)
target_link_libraries(plover_cert_print_ref PRIVATE OpenSSL::Crypto)
add_executable(plover_cert_bench ${CMAKE_CURRENT_LIST_DIR}/cert_props_bench.cpp)
target_link_libraries(plover_cert_bench PRIVATE plover_certs)
target_compile_definitions(plover_cert_bench PRIVATE CERT_PRINT_REF="$<TARGET_FILE:plover_cert_print_ref>")
add_dependencies(plover_cert_bench plover_cert_print_ref)
