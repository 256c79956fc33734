# fuzz/audit_record: arbitrary audit records through the monitor's decision
# and the audit writer into a scratch event log, each read back whole.
dmi_fuzz(NAME audit_record SOURCES ${CMAKE_CURRENT_LIST_DIR}/audit_record.cc
         LIBS fennick_objects ormsby_objects Tamsel dmi_common platform_os)
add_dependencies(audit_record KestrinAudit)
