# epmapper: the machine's endpoint mapper daemon.
add_executable(epmapper ${CMAKE_CURRENT_LIST_DIR}/epmapper.cc)
target_link_libraries(epmapper PRIVATE platform_rpc platform_service)
