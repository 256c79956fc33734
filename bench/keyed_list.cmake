# A full walk of a keyed list with its key cursor against the same walk over
# a std::map, at two list lengths.
dmi_bench(NAME keyed_list SOURCES ${CMAKE_CURRENT_LIST_DIR}/keyed_list.cc LIBS mapper_core)
