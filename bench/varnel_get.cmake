# DmiGetAttribute through the secure provider and the real local API to a
# Kestrin the benchmark starts, beside the direct local-API call, under the
# shipped rules and with 1,000 more.
dmi_bench(NAME varnel_get SOURCES ${CMAKE_CURRENT_LIST_DIR}/varnel_get.cc
          LIBS Tamsel platform_service platform_os)
add_dependencies(varnel_get Kestrin Varnel Lunmark)
