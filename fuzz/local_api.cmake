# fuzz/local_api_confirm: arbitrary bytes as the confirms the local DMI 2.0
# API decodes.
dmi_fuzz(NAME local_api_confirm SOURCES ${CMAKE_CURRENT_LIST_DIR}/local_api_confirm.cc
         LIBS lunmark_decoders)
