# dmi1: a small DMI 1.x management application over Brevik (docs/dmi1-tool.md).
add_library(dmi1_request STATIC ${CMAKE_CURRENT_LIST_DIR}/dmi1/dmi1_request.cc
                          ${CMAKE_CURRENT_LIST_DIR}/dmi1/dmi1_walk.cc)
target_include_directories(dmi1_request PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(dmi1_request PUBLIC dmi_printer)
add_executable(dmi1 ${CMAKE_CURRENT_LIST_DIR}/dmi1/dmi1_main.cc)
target_link_libraries(dmi1 PRIVATE dmi1_request sl_trace platform_ipc platform_os)
add_dependencies(dmi1 Brevik)
