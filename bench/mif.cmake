# Compile throughput of the MIF compiler against reading the same file.
dmi_bench(NAME mif_compile SOURCES ${CMAKE_CURRENT_LIST_DIR}/mif_compile.cc LIBS sl_mif)
