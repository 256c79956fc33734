# varnel-call: one DMI 2.0 call through the secure provider, made as a given
# caller (docs/varnel-call.md). The provider is loaded at run time.
add_executable(varnel-call ${CMAKE_CURRENT_LIST_DIR}/varnel_call/varnel_call_main.cc)
target_link_libraries(varnel-call PRIVATE Tamsel dmi2_values dmi1_request dmi_printer platform_os)
add_dependencies(varnel-call Varnel Lunmark)
