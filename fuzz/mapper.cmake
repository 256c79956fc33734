# fuzz/mapper_rules: qualifier values of the WMI mapping definitions (texts
# split at line feeds) parsed as ValueMap, DmiBitMask and DmiEnum rules and
# evaluated against an array of numbers taken from the same input.
dmi_fuzz(NAME mapper_rules SOURCES ${CMAKE_CURRENT_LIST_DIR}/mapper_rules.cc LIBS mapper_core
         SEEDS ${PROJECT_SOURCE_DIR}/tests/mapper/core/fuzz_seeds/rules)

# fuzz/value_translation: a VARIANT of any type with any CIM type to every
# DMI type, and a DMI value to every property type and back (a number read
# back is the number written).
dmi_fuzz(NAME value_translation SOURCES ${CMAKE_CURRENT_LIST_DIR}/value_translation.cc
         LIBS mapper_core SEEDS ${PROJECT_SOURCE_DIR}/tests/mapper/core/fuzz_seeds/value_translation)

# fuzz/unit_translation: UnitTranslation expressions over an instance of the
# WMI stand-in and its associated instance, with any value and target code.
dmi_fuzz(NAME unit_translation SOURCES ${CMAKE_CURRENT_LIST_DIR}/unit_translation.cc
         LIBS mapper_core platform_wmi SEEDS ${PROJECT_SOURCE_DIR}/tests/mapper/core/fuzz_seeds/unit_translation)
