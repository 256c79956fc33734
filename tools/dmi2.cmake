# dmi2: a DMI 2.0 management application over Coldra (docs/dmi2-tool.md).
# The data library is linked ahead of the front end, so it is loaded and
# attached before the front end binds it.
add_library(dmi2_values STATIC ${CMAKE_CURRENT_LIST_DIR}/dmi2/dmi2_values.cc)
target_link_libraries(dmi2_values PUBLIC dmi1_request dmi_printer)
add_executable(dmi2 ${CMAKE_CURRENT_LIST_DIR}/dmi2/dmi2_main.cc
                    ${CMAKE_CURRENT_LIST_DIR}/dmi2/dmi2_forward.cc
                    ${CMAKE_CURRENT_LIST_DIR}/dmi2/dmi2_instrument.cc)
target_link_libraries(dmi2 PRIVATE Tamsel Coldra dmi2_values dmi1_request dmi_printer platform_os)
add_dependencies(dmi2 Lunmark)
