# DmiGetAttribute through Coldra and through the local DMI 2.0 API against
# the same DMI 1.x get through Brevik, and a 1,000-row DmiGetMultiple walk
# against the 0x305/0x306 walk, in one run against a Kestrin started for
# the run. The data library is linked ahead of the front end.
dmi_bench(NAME local_api SOURCES ${CMAKE_CURRENT_LIST_DIR}/local_api.cc
          LIBS Tamsel Coldra dmi1_request platform_service platform_os)
add_dependencies(local_api Lunmark Brevik Kestrin Ebbrook dmi1)
