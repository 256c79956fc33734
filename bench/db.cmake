# Attribute-value and keyed table-row lookups of the database engine against
# SQLite point queries over the same data.
find_package(SQLite3 REQUIRED)
dmi_bench(NAME db_lookup SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/db_lookup.cc LIBS sl_db SQLite::SQLite3)
# A set committed with the rollback journal and without it.
dmi_bench(NAME db_set SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/db_set.cc LIBS sl_db)
# A get-next walk of table rows at growing sizes, through the command
# handlers' lookups.
dmi_bench(NAME db_row_walk SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/db_row_walk.cc LIBS sl_handlers sl_db)
