# fuzz/db_open: arbitrary bytes opened as "sldb.dmi" and walked with the dump.
dmi_fuzz(NAME db_open SOURCES ${CMAKE_CURRENT_LIST_DIR}/db_open.cc LIBS sl_db
         SEEDS ${PROJECT_SOURCE_DIR}/tests/servicelayer/dbfiles/db_open_seeds)
# fuzz/db_shrink: arbitrary bytes opened as "sldb.dmi" and shrunk.
dmi_fuzz(NAME db_shrink SOURCES ${CMAKE_CURRENT_LIST_DIR}/db_shrink.cc LIBS sl_dbfiles
         SEEDS ${PROJECT_SOURCE_DIR}/tests/servicelayer/dbfiles/db_open_seeds)
