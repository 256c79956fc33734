# A mapped attribute read through the mapper's core against its parts: the
# same read on the caller's thread, the cached read alone, a bare hand-off.
dmi_bench(NAME mapper_get SOURCES ${CMAKE_CURRENT_LIST_DIR}/mapper_get.cc LIBS mapper_core_object)
target_compile_definitions(mapper_get PRIVATE WENDLE_PLUGIN="$<TARGET_FILE:Wendle>")
add_dependencies(mapper_get Wendle)

# The objects associated with one start: EnumerateAssociators with its
# cache at 100, 1,000 and 10,000 starts against one associator query each.
dmi_bench(NAME mapper_associators SOURCES ${CMAKE_CURRENT_LIST_DIR}/mapper_associators.cc
          LIBS mapper_wmi mapper_core)
target_compile_definitions(mapper_associators PRIVATE WENDLE_PLUGIN="$<TARGET_FILE:Wendle>")
add_dependencies(mapper_associators Wendle)

# Discovery of one group view at 100, 1,000 and 10,000 rows against the
# same rows read straight from the WMI stand-in.
dmi_bench(NAME mapper_discovery SOURCES ${CMAKE_CURRENT_LIST_DIR}/mapper_discovery.cc
          LIBS mapper_dmi mapper_view_classes mapper_wmi mapper_core)
target_compile_definitions(mapper_discovery PRIVATE WENDLE_PLUGIN="$<TARGET_FILE:Wendle>")
add_dependencies(mapper_discovery Wendle)

# DMI 1.x gets and row walks through Brevik, Kestrin, Lunmark's
# instrumentation and Tessaly (child processes) against a static component's.
dmi_bench(NAME mapper_dmi_get SOURCES ${CMAKE_CURRENT_LIST_DIR}/mapper_dmi_get.cc
          LIBS dmi1_request platform_os)
target_compile_definitions(mapper_dmi_get PRIVATE
  TESSALY_BIN_DIR="$<TARGET_FILE_DIR:Tessaly>" CLIENT_LIB_DIR="$<TARGET_FILE_DIR:Coldra>"
  KESTRIN_PROGRAM="$<TARGET_FILE:Kestrin>")
add_dependencies(mapper_dmi_get Tessaly Wendle Coldra Lunmark Tamsel Brevik Kestrin)

# Discovery of a view over a cyclic association path with 200, 1,000 and
# 3,000 extra roots: the time per root as the roots grow.
dmi_bench(NAME mapper_cyclic_discovery SOURCES ${CMAKE_CURRENT_LIST_DIR}/mapper_cyclic_discovery.cc
          LIBS mapper_dmi mapper_view_classes mapper_wmi mapper_core)
target_compile_definitions(mapper_cyclic_discovery PRIVATE WENDLE_PLUGIN="$<TARGET_FILE:Wendle>")
add_dependencies(mapper_cyclic_discovery Wendle)
