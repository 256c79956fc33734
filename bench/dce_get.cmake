# DmiGetAttribute through the front end over "dce" (ncalrpc and TCP
# loopback) beside the same get over "local", against one Kestrin the
# benchmark starts with an endpoint mapper.
dmi_bench(NAME dce_get SOURCES ${CMAKE_CURRENT_LIST_DIR}/dce_get.cc
          LIBS Tamsel platform_rpc platform_service platform_os)
add_dependencies(dce_get Kestrin Coldra Dunholt Lunmark Ruddock Varnel epmapper)
