# The "dce" transport's reply decoding under libFuzzer: arbitrary reply
# stubs into each procedure's decoding and record building.
dmi_fuzz(NAME dunholt_replies SOURCES ${CMAKE_CURRENT_LIST_DIR}/dunholt_replies.cc LIBS dunholt_core
         SEEDS ${CMAKE_CURRENT_LIST_DIR}/seeds/dunholt_replies)
# The indication listener's decoding: arbitrary request stubs of the
# indication interface into the listener's delivery to its forwarders.
dmi_fuzz(NAME dunholt_indications SOURCES ${CMAKE_CURRENT_LIST_DIR}/dunholt_indications.cc LIBS dunholt_core
         SEEDS ${CMAKE_CURRENT_LIST_DIR}/seeds/dunholt_indications)
