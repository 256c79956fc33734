# The trail test runs on the fake file system.
target_link_libraries(platform_os_eventlog_trail_test PRIVATE test_fs)
