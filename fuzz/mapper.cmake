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

include(GNUInstallDirs)
# fuzz/mapper_mif_text: arbitrary component-view texts through the MIF
# generator and the project's MIF compiler.
dmi_fuzz(NAME mapper_mif_text
         SOURCES ${CMAKE_CURRENT_LIST_DIR}/mapper_mif_text.cc ${PROJECT_SOURCE_DIR}/mapper/plugin/string_table.cc
         LIBS mapper_dmi sl_mif SEEDS ${PROJECT_SOURCE_DIR}/fuzz/seeds/mapper_mif_text)
target_compile_definitions(mapper_mif_text PRIVATE WENDLE_LIBRARY_DIR="${CMAKE_INSTALL_FULL_LIBDIR}")
