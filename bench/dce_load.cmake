# The "dce" road under 20 clients for 60 s, a load run (label "load", left
# to `make test-load`): it fails when 1% or more of the calls are refused,
# and prints the latencies.
add_executable(dce_load ${CMAKE_CURRENT_LIST_DIR}/dce_load.cc)
target_link_libraries(dce_load PRIVATE Tamsel platform_rpc platform_service platform_os pthread)
target_compile_definitions(dce_load PRIVATE DMI_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
set_target_properties(dce_load PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
add_dependencies(dce_load Kestrin Coldra Dunholt Lunmark Ruddock Varnel epmapper)
if(DMI_TESTS)
  set(work ${CMAKE_BINARY_DIR}/testwork/load_dce_load)
  file(MAKE_DIRECTORY ${work})
  add_test(NAME load_dce_load COMMAND dce_load WORKING_DIRECTORY ${work})
  dmi_test_properties(load_dce_load ${work} load "")
endif()
