# The indication reader of the local DMI 2.0 API under libFuzzer: arbitrary
# blocks, seeded with blocks of the product's builders.
dmi_fuzz(NAME indication_reader SOURCES ${CMAKE_CURRENT_LIST_DIR}/indication_reader.cc
         LIBS lunmark_core SEEDS ${CMAKE_CURRENT_LIST_DIR}/seeds/indication_reader)
