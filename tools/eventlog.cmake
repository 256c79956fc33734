# eventlog: prints the records of the event log with their texts.
add_library(event_view STATIC ${CMAKE_CURRENT_SOURCE_DIR}/eventlog/event_view.cc)
target_link_libraries(event_view PUBLIC platform_os)
add_executable(eventlog ${CMAKE_CURRENT_SOURCE_DIR}/eventlog/eventlog_main.cc)
target_link_libraries(eventlog PRIVATE event_view)
find_package(nlohmann_json 3 REQUIRED)
target_link_libraries(eventlog PRIVATE nlohmann_json::nlohmann_json)
