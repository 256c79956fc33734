# wmi-dump: prints the classes and instances a MOF folder loads into
# (docs/wmi.md).
add_executable(wmi-dump ${CMAKE_CURRENT_SOURCE_DIR}/wmi_dump.cc)
target_link_libraries(wmi-dump PRIVATE platform_wmi)
