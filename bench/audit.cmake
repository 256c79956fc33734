dmi_bench(NAME audit_write SOURCES ${CMAKE_CURRENT_LIST_DIR}/audit_write.cc
  LIBS fennick_objects platform_os)
add_dependencies(audit_write KestrinAudit)
dmi_bench(NAME audit_overhead SOURCES ${CMAKE_CURRENT_LIST_DIR}/audit_overhead.cc
  LIBS platform_ipc platform_os)
add_dependencies(audit_overhead Brevik Kestrin Ormsby Fennick KestrinAudit Varnel Lunmark)
