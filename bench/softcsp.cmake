# Hash throughput and signature/verification rates of the soft provider
# against the gost engine through EVP in the same run. A build target only:
# run build/bin/softcsp_bench by hand (it is not a timed test).
add_executable(softcsp_bench ${CMAKE_CURRENT_LIST_DIR}/softcsp_bench.cpp)
target_compile_definitions(softcsp_bench PRIVATE OPENSSL_SUPPRESS_DEPRECATED)
target_link_libraries(softcsp_bench PRIVATE capi20 OpenSSL::Crypto)
set_target_properties(softcsp_bench PROPERTIES BUILD_RPATH ${SOFTCSP_OUT})
