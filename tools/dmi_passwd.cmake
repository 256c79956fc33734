# dmi-passwd: the account store of Windows NT authentication.
add_executable(dmi-passwd ${CMAKE_CURRENT_LIST_DIR}/dmi_passwd.cc)
target_link_libraries(dmi-passwd PRIVATE platform_rpc)
