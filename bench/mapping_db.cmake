# The mapping database's get by keys and get-next walk at 1,000 and 10,000
# rows, with and without its key index, beside a std::map lookup.
dmi_bench(NAME mapping_db SOURCES ${CMAKE_CURRENT_LIST_DIR}/mapping_db.cc LIBS mapper_dmi)
