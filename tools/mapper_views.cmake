# mapper-views: what the mapper makes of the mapping definitions of a MOF
# folder (docs/mapper-views.md).
add_executable(mapper-views ${CMAKE_CURRENT_SOURCE_DIR}/mapper_views.cc)
target_link_libraries(mapper-views PRIVATE mapper_view_classes mapper_wmi mapper_core)
add_dependencies(mapper-views Wendle)
