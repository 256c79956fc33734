# fuzz/mapper_rules: qualifier values of the WMI mapping definitions (texts
# split at line feeds) parsed as ValueMap, DmiBitMask and DmiEnum rules and
# evaluated against an array of numbers taken from the same input.
dmi_fuzz(NAME mapper_rules SOURCES ${CMAKE_CURRENT_LIST_DIR}/mapper_rules.cc LIBS mapper_core
         SEEDS ${PROJECT_SOURCE_DIR}/tests/mapper/core/fuzz_seeds/rules)
