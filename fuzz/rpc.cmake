# The RPC runtime under libFuzzer: arbitrary bytes on a server connection,
# and arbitrary stubs decoded against the test interface's types.
dmi_fuzz(NAME rpc_pdu SOURCES ${CMAKE_CURRENT_LIST_DIR}/rpc_pdu.cc LIBS platform_rpc
         SEEDS ${CMAKE_CURRENT_LIST_DIR}/seeds/rpc_pdu)
dmi_fuzz(NAME ndr_decode SOURCES ${CMAKE_CURRENT_LIST_DIR}/ndr_decode.cc LIBS platform_rpc
         SEEDS ${CMAKE_CURRENT_LIST_DIR}/seeds/ndr_decode)
