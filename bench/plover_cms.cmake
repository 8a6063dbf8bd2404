# Signing and checking 10 MiB and 200 MiB documents against openssl cms (gost engine), same run.
# A build target only: run build/bin/plover_cms_bench by hand (it is not a timed test).
add_executable(plover_cms_bench ${CMAKE_CURRENT_LIST_DIR}/plover_cms_bench.cpp)
target_link_libraries(plover_cms_bench PRIVATE ${PLOVER_CRYPTO})
target_compile_definitions(plover_cms_bench PRIVATE
  SOFTCSP_LIBRARY="${TANDRIL_STANDINS_DIR}/softcsp/libcapi20.so"
  SOFTCSP_TOOL="${TANDRIL_STANDINS_DIR}/softcsp/softcsp-tool")
add_dependencies(plover_cms_bench capi20 softcsp-tool)
