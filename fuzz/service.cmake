# fuzz/service_words: ImagePath parsing and Kestrin's command-line scan.
dmi_fuzz(NAME service_words SOURCES ${CMAKE_CURRENT_LIST_DIR}/service_words.cc LIBS sl_host)
