# Protocol towers under libFuzzer: arbitrary bytes decoded as a tower; what
# decodes must encode back to the same bytes.
dmi_fuzz(NAME epm_tower SOURCES ${CMAKE_CURRENT_LIST_DIR}/epm_tower.cc LIBS platform_rpc
         SEEDS ${CMAKE_CURRENT_LIST_DIR}/seeds/epm_tower)
# The endpoint mapper's procedures under libFuzzer: arbitrary request stubs.
dmi_fuzz(NAME epm_request SOURCES ${CMAKE_CURRENT_LIST_DIR}/epm_request.cc LIBS platform_rpc
         SEEDS ${CMAKE_CURRENT_LIST_DIR}/seeds/epm_request)
