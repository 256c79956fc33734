# A DMI 1.x get from a client process through Brevik, the shared-memory
# server and handler 0 to the database, with the transport, the handler and
# the database lookup alone as baselines in the same run.
dmi_bench(NAME dmi1_get SOURCES ${CMAKE_CURRENT_LIST_DIR}/dmi1_get.cc
          LIBS sl_handlers sl_dbfiles sl_server platform_os)
add_dependencies(dmi1_get Brevik)
