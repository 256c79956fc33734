# mifc: the MIF compiler on the command line.
add_executable(mifc ${CMAKE_CURRENT_LIST_DIR}/mifc.cc)
target_link_libraries(mifc PRIVATE sl_dbfiles)
