# The MIF compiler under libFuzzer, seeded with the corpus of tests/mif.
dmi_fuzz(NAME mif_compile
         SOURCES ${CMAKE_CURRENT_LIST_DIR}/mif_compile.cc
         LIBS sl_mif
         SEEDS "${PROJECT_SOURCE_DIR}/tests/mif/valid ${PROJECT_SOURCE_DIR}/tests/mif/invalid ${PROJECT_SOURCE_DIR}/tests/mif/invalid_ucs2 ${PROJECT_SOURCE_DIR}/tests/mif/ucs2le")
