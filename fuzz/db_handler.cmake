# fuzz/db_handler: arbitrary command blocks through task handler 0 over a
# small installed component.
dmi_fuzz(NAME db_handler SOURCES ${CMAKE_CURRENT_LIST_DIR}/db_handler.cc
         LIBS sl_handlers sl_dbfiles
         SEEDS ${PROJECT_SOURCE_DIR}/fuzz/seeds/db_handler)
