# A 64-byte DMI 1.x command and its confirm between two processes through
# Brevik and the shared-memory server, against a bare futex ping-pong of the
# same size between the same two processes.
dmi_bench(NAME shm_roundtrip SOURCES ${CMAKE_CURRENT_LIST_DIR}/shm_roundtrip.cc
          LIBS sl_server platform_os)
add_dependencies(shm_roundtrip Brevik)
