# The benchmark's own web server (bench/larkspur_bench_peer.cpp): fast enough that the client sets
# the pace of larkspur_transfers_bench.py, for larkspur and curl alike. Built with everything else
# so that it keeps compiling; run only by the benchmark.
add_executable(larkspur_bench_peer ${CMAKE_CURRENT_LIST_DIR}/larkspur_bench_peer.cpp)
target_link_libraries(larkspur_bench_peer PRIVATE OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
