# The libraries module_test loads: two that export the same names, one
# without an ordinal table and one whose table has an unknown version.
dmi_shared_library(NAME testmod_a SOURCES ${CMAKE_CURRENT_LIST_DIR}/testmod_a.cc)
dmi_shared_library(NAME testmod_b SOURCES ${CMAKE_CURRENT_LIST_DIR}/testmod_b.cc)
dmi_shared_library(NAME testmod_notable SOURCES ${CMAKE_CURRENT_LIST_DIR}/testmod_a.cc)
target_compile_definitions(testmod_notable PRIVATE TESTMOD_WITHOUT_TABLE)
dmi_shared_library(NAME testmod_future SOURCES ${CMAKE_CURRENT_LIST_DIR}/testmod_b.cc)
target_compile_definitions(testmod_future PRIVATE TESTMOD_TABLE_VERSION=99)
add_dependencies(platform_os_module_test testmod_a testmod_b testmod_notable testmod_future)
