# fuzz/shm_message: arbitrary bytes as a message received by the service layer.
dmi_fuzz(NAME shm_message SOURCES ${CMAKE_CURRENT_LIST_DIR}/shm_message.cc LIBS sl_server)
