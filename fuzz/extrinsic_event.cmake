# fuzz/extrinsic_event: extrinsic events with arbitrary originator paths
# and property values against a small mapping database.
dmi_fuzz(NAME extrinsic_event SOURCES ${CMAKE_CURRENT_LIST_DIR}/extrinsic_event.cc
         LIBS mapper_dmi mapper_view_classes mapper_wmi mapper_core
         SEEDS ${CMAKE_CURRENT_LIST_DIR}/seeds/extrinsic_event)
