# The message library eventlog_test formats records with.
dmi_shared_library(NAME test_catalogue SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_catalogue.cc)
add_dependencies(platform_os_eventlog_test test_catalogue)
