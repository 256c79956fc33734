# Compile throughput of the MIF compiler against reading the same file.
dmi_bench(NAME mif_compile SOURCES ${CMAKE_CURRENT_LIST_DIR}/mif_compile.cc LIBS sl_mif)
# MIF-to-database install time by stage against an SQLite load of the same
# data in one transaction.
find_package(SQLite3 REQUIRED)
dmi_bench(NAME mif_install SOURCES ${CMAKE_CURRENT_LIST_DIR}/mif_install.cc LIBS sl_mif sl_db SQLite::SQLite3)
# Compile and install time per item of generated components of growing size.
dmi_bench(NAME mif_scale SOURCES ${CMAKE_CURRENT_LIST_DIR}/mif_scale.cc LIBS sl_mif sl_db)
