# fuzz/dispatch: arbitrary client messages through DispMessage in a fake
# environment (scripted clients, handlers and instrumentation).
dmi_fuzz(NAME dispatch SOURCES ${CMAKE_CURRENT_LIST_DIR}/dispatch.cc LIBS sl_dispatch
         SEEDS ${CMAKE_CURRENT_LIST_DIR}/seeds/dispatch)
