# fuzz/varnel_requests: arbitrary policy rows, then arbitrary requests and
# row data through the secure provider's secured functions, over the
# scripted local API (its source from tests/support) bound through the
# provider's test hook.
dmi_shared_library(NAME ScriptedLocalApi
  SOURCES ${PROJECT_SOURCE_DIR}/tests/support/local_api/scripted_local_api.cc LIBS Tamsel)
get_target_property(varnel_sources varnel_objects SOURCES)
dmi_fuzz(NAME varnel_requests SOURCES ${CMAKE_CURRENT_LIST_DIR}/varnel_requests.cc ${varnel_sources}
         LIBS ScriptedLocalApi Tamsel platform_os)
target_compile_definitions(varnel_requests PRIVATE VARNEL_TEST_HOOKS)
add_dependencies(varnel_requests ScriptedLocalApi)
