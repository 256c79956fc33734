# A mapped attribute read through the mapper's core against its parts: the
# same read on the caller's thread, the cached read alone, a bare hand-off.
dmi_bench(NAME mapper_get SOURCES ${CMAKE_CURRENT_LIST_DIR}/mapper_get.cc LIBS mapper_core_object)
target_compile_definitions(mapper_get PRIVATE WENDLE_PLUGIN="$<TARGET_FILE:Wendle>")
add_dependencies(mapper_get Wendle)
