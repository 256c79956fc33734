# The WMI stand-in's readers under libFuzzer: arbitrary MOF text loaded
# into a repository, and arbitrary text read as a WQL query (run over a
# small repository) and as an object path.
# mof_load starts from the fixture folder and from hostile text: nesting at
# and past the bound (through values, arrays and qualifier lists), invalid
# UTF-8 and UTF-16, NUL, a class declared twice, deep relative namespaces.
dmi_fuzz(NAME mof_load SOURCES ${CMAKE_CURRENT_LIST_DIR}/mof_load.cc LIBS platform_wmi
         SEEDS "${PROJECT_SOURCE_DIR}/tests/platform/wmi/fixtures/two_namespaces ${CMAKE_CURRENT_LIST_DIR}/seeds/mof_load")
dmi_fuzz(NAME wql_parse SOURCES ${CMAKE_CURRENT_LIST_DIR}/wql_parse.cc LIBS platform_wmi
         SEEDS ${CMAKE_CURRENT_LIST_DIR}/seeds/wql_parse)
