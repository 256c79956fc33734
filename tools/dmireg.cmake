# dmireg: reads and changes the registry stand-in on the command line.
add_executable(dmireg ${CMAKE_CURRENT_LIST_DIR}/dmireg.cc)
target_link_libraries(dmireg PRIVATE platform_os)
