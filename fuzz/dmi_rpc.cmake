# The DMI 2.0 interfaces' request decoders under libFuzzer: arbitrary stubs
# into each procedure.
dmi_fuzz(NAME dmi_rpc_stubs SOURCES ${CMAKE_CURRENT_LIST_DIR}/dmi_rpc_stubs.cc LIBS dmirpc
         SEEDS ${CMAKE_CURRENT_LIST_DIR}/seeds/dmi_rpc_stubs)
