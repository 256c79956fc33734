# A full walk of a keyed list with its key cursor against the same walk over
# a std::map, at two list lengths.
dmi_bench(NAME keyed_list SOURCES ${CMAKE_CURRENT_LIST_DIR}/keyed_list.cc LIBS mapper_core)

# Re-keying every row of a row list at 200, 1,000 and 3,000 rows, through
# the key index against the walk by data pointer.
dmi_bench(NAME mapper_rekey SOURCES ${CMAKE_CURRENT_LIST_DIR}/mapper_rekey.cc LIBS mapper_core)
