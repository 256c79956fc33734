# fuzz/mapper_events: MOF instance text over the fixture machine; every
# instance it holds becomes the target of an instance and a component-view
# event of each kind, and is itself delivered as an event, through the
# sinks and handlers over the machine's discovered mapping database.
dmi_fuzz(NAME mapper_events SOURCES ${CMAKE_CURRENT_LIST_DIR}/mapper_events.cc
         LIBS mapper_dmi mapper_view_classes mapper_wmi mapper_core
         SEEDS ${CMAKE_CURRENT_LIST_DIR}/seeds/mapper_events)
target_compile_definitions(mapper_events PRIVATE WENDLE_PLUGIN="$<TARGET_FILE:Wendle>"
                           MACHINE_FOLDER="${PROJECT_SOURCE_DIR}/tests/mapper/fixtures/machine")
add_dependencies(mapper_events Wendle)
