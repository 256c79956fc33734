# 1,000 originated events through the forwarder and the remote server's
# senders to a "dce" listener over ncalrpc, beside the same events to a
# "local" listener, against one Kestrin and endpoint mapper it starts.
dmi_bench(NAME remote_indications SOURCES ${CMAKE_CURRENT_LIST_DIR}/remote_indications.cc
          LIBS Tamsel platform_service platform_os)
add_dependencies(remote_indications Kestrin Ruddock Varnel Lunmark Dunholt epmapper dmi2 Brevik)
