# Deep copy of a 100-row DmiMultiRowData through the data library against
# the same copy in standard containers.
dmi_bench(NAME tamsel_dup SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tamsel_dup.cc LIBS Tamsel)
