# fuzz/db_damaged: a compiled database damaged with its checksum kept,
# walked with every list and get command through task handler 0.
dmi_fuzz(NAME db_damaged SOURCES ${CMAKE_CURRENT_LIST_DIR}/db_damaged.cc
         LIBS sl_handlers sl_dbfiles)
