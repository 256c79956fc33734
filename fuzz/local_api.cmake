# fuzz/local_api_confirm: arbitrary bytes as the confirms the local DMI 2.0
# API decodes.
dmi_fuzz(NAME local_api_confirm SOURCES ${CMAKE_CURRENT_LIST_DIR}/local_api_confirm.cc
         LIBS lunmark_decoders)
# fuzz/local_api_ci_access: arbitrary bytes as the calls forwarded to an
# instrumentation of the local DMI 2.0 API.
dmi_fuzz(NAME local_api_ci_access SOURCES ${CMAKE_CURRENT_LIST_DIR}/local_api_ci_access.cc
         LIBS lunmark_decoders SEEDS ${CMAKE_CURRENT_LIST_DIR}/seeds/local_api_ci_access)
