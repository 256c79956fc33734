# MOF load time per item of generated files of growing size.
dmi_bench(NAME mof_load SOURCES ${CMAKE_CURRENT_LIST_DIR}/mof_load.cc LIBS platform_wmi)
