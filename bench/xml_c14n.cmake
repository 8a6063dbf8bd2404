# Canonicalization speed against xmllint on the same documents (0.25, 1 and
# 4 MB by default). A build target only: run build/bin/xml_c14n_bench by hand
# (it is not a timed test).
add_executable(xml_c14n_bench ${CMAKE_CURRENT_LIST_DIR}/xml_c14n_bench.cpp
               ${CMAKE_CURRENT_LIST_DIR}/xml_resource_timing.cpp)
target_link_libraries(xml_c14n_bench PRIVATE marten_xml)
# SignedSignatureTag's time beside the canonical forms, signed with a soft provider key.
target_sources(xml_c14n_bench PRIVATE ${CMAKE_CURRENT_LIST_DIR}/xml_sign_timing.cpp)
target_link_libraries(xml_c14n_bench PRIVATE marten_xmlsig marten_crypto marten_addin_support
                      marten_player OpenSSL::Crypto Threads::Threads)
target_compile_definitions(xml_c14n_bench PRIVATE SOFTCSP_DIR="${TANDRIL_STANDINS_DIR}/softcsp")
