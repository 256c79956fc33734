# A DMI 1.x get served by an instrumentation registered through the local
# DMI 2.0 API, against the same get served by a Brevik instrumentation, in
# one run, both against a Kestrin started for the run.
dmi_bench(NAME local_api_ci SOURCES ${CMAKE_CURRENT_LIST_DIR}/local_api_ci.cc
          LIBS lunmark_core platform_service platform_os)
add_dependencies(local_api_ci Lunmark Brevik Kestrin Ebbrook dmi1)
