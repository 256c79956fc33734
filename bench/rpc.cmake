# A 64-byte RPC call and its reply between two processes over ncalrpc and
# ncacn_ip_tcp, against a bare socket ping-pong of the same size.
dmi_bench(NAME rpc_roundtrip SOURCES ${CMAKE_CURRENT_LIST_DIR}/rpc_roundtrip.cc LIBS platform_rpc)
