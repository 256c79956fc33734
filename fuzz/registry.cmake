# fuzz/registry_parse: arbitrary bytes parsed as the registry's text, and
# the text written from what parsed read back whole.
dmi_fuzz(NAME registry_parse SOURCES ${CMAKE_CURRENT_LIST_DIR}/registry_parse.cc LIBS platform_os
         SEEDS ${PROJECT_SOURCE_DIR}/tests/platform/os/fixtures)
