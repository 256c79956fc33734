# fuzz/bif_load: arbitrary bytes loaded as a BIF file into a scratch database.
dmi_fuzz(NAME bif_load SOURCES ${CMAKE_CURRENT_LIST_DIR}/bif_load.cc LIBS sl_mif
         SEEDS ${PROJECT_SOURCE_DIR}/tests/mif/bif)
