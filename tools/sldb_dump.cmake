# sldb-dump: prints a database in the stable text form of docs/sldb-dump.md.
add_executable(sldb-dump ${CMAKE_CURRENT_SOURCE_DIR}/sldb_dump.cc)
target_link_libraries(sldb-dump PRIVATE sl_db)
