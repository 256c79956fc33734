# fuzz/mapper_views: MOF text loaded into the mapping namespace, every class
# parsed as a group view (with its event view and association path), as an
# event view, and walked from a source instance.
dmi_fuzz(NAME mapper_views SOURCES ${CMAKE_CURRENT_LIST_DIR}/mapper_views.cc
         LIBS mapper_view_classes mapper_wmi mapper_core
         SEEDS ${PROJECT_SOURCE_DIR}/tests/mapper/fixtures/machine)
target_compile_definitions(mapper_views PRIVATE WENDLE_PLUGIN="$<TARGET_FILE:Wendle>")
add_dependencies(mapper_views Wendle)
