# wmictl: changes the WMI data of a running mapper and raises events, over
# the WMI stand-in's control channel.
add_executable(wmictl ${CMAKE_CURRENT_LIST_DIR}/wmictl.cc)
target_link_libraries(wmictl PRIVATE platform_wmi)
