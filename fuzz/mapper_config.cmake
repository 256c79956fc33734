# Tessaly's configuration file and command line under libFuzzer.
dmi_fuzz(NAME mapper_config
         SOURCES ${CMAKE_CURRENT_LIST_DIR}/mapper_config.cc
         LIBS tessaly_host
         SEEDS "${PROJECT_SOURCE_DIR}/tests/mapper/core/config_seeds")
