# fuzz/wmictl_request: arbitrary bytes as requests of the WMI control channel.
dmi_fuzz(NAME wmictl_request SOURCES ${CMAKE_CURRENT_LIST_DIR}/wmictl_request.cc LIBS platform_wmi
         SEEDS ${CMAKE_CURRENT_LIST_DIR}/seeds/wmictl_request)
