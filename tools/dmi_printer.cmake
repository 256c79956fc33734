# The lines the DMI tools print (dmi1, dmi2), shared by both.
add_library(dmi_printer STATIC ${CMAKE_CURRENT_LIST_DIR}/dmi_printer/dmi_printer.cc)
target_link_libraries(dmi_printer PUBLIC sl_trace PRIVATE sl_mif)
