# kestrin-status: what a running Kestrin publishes.
add_executable(kestrin-status ${CMAKE_CURRENT_LIST_DIR}/kestrin_status.cc)
target_link_libraries(kestrin-status PRIVATE sl_host)
