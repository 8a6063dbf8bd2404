# Download and upload speed of the transfer client against curl, both talking to
# tests/peers/webserver.py over loopback in the same run. A build target only (not a timed
# test): run build/bin/transfer_bench as root (it trusts its own test CA in a private mount
# namespace); an argument sets the size in MiB (default 200).
add_executable(transfer_bench ${CMAKE_CURRENT_LIST_DIR}/transfer_bench.cpp)
target_link_libraries(transfer_bench PRIVATE larkspur_net hostcore_http_testsupport)
