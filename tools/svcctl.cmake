# svcctl: the service-manager stand-in on the command line.
add_executable(svcctl ${CMAKE_CURRENT_LIST_DIR}/svcctl.cc)
target_link_libraries(svcctl PRIVATE platform_service)
