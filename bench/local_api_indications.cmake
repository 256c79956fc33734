# 10,000 events from DmiOriginateEvent to a DMI 2.0 listener against the
# same events to a Brevik listener, in one run against a Kestrin started
# for the run. The data library is linked ahead of the front end.
dmi_bench(NAME local_api_indications SOURCES ${CMAKE_CURRENT_LIST_DIR}/local_api_indications.cc
          LIBS Tamsel Coldra dmi1_request platform_service platform_os)
add_dependencies(local_api_indications Lunmark Brevik Kestrin Ebbrook dmi1)
