# Hashing and signing through martenhost (timed from the first byte of a prepared
# request to the last byte of its reply) and libmarten against the gost engine
# through EVP, in the same run. A build target only: run
#   build/bin/marten_crypto_bench --martenhost build/bin/martenhost --softcsp build/standins/softcsp
# by hand (it is not a timed test).
add_executable(marten_crypto_bench ${CMAKE_CURRENT_LIST_DIR}/marten_crypto_bench.cpp)
target_link_libraries(marten_crypto_bench PRIVATE OpenSSL::Crypto addin_interface ${CMAKE_DL_LIBS})
