# Helpers shared by every folder's CMakeLists.txt.

# The version every program's --version and the manual pages give.
if(PROJECT_VERSION)
  set(DMI_PRODUCT_VERSION ${PROJECT_VERSION})
else()
  set(DMI_PRODUCT_VERSION 2.0.0)
endif()

# The headers of include/dmi/ a program includes: a DMI 2.0 program, a
# transport module, a caller of the local API or of the DMI 1.x library.
# Each is C11 as well as C++20 (tests/include/ checks it), and only these are
# installed; the rest of include/dmi/ lays out what the system's own
# libraries and modules share (C++ only) and stays in the tree.
set(DMI_PUBLIC_HEADERS
  dmi/audit_record.h dmi/brevik.h dmi/coldra.h dmi/dmi_api.h dmi/dmi_memory.h
  dmi/dmi_records.h dmi/dmi_types.h dmi/local_api.h dmi/mip_entry_table.h)

# dmi_test_properties(test work labels env): each test gets its own
# named-object namespace, registry, event log and ncalrpc folder so that
# parallel runs never meet, also runs from two build folders at once.
# The time limit only ends a test that hangs: it fits the slowest test
# (hundreds of sanitized processes one after another) on a machine shared
# at a load of 30; a test whose length grows with its steps sets its own.
set(DMI_TEST_TIMEOUT_SECONDS 1500)
function(dmi_test_properties test work labels env)
  string(MD5 tree_id ${CMAKE_BINARY_DIR})
  string(SUBSTRING ${tree_id} 0 6 tree_id)
  set_tests_properties(${test} PROPERTIES
    LABELS "${labels}"
    TIMEOUT ${DMI_TEST_TIMEOUT_SECONDS}
    ENVIRONMENT "DMI_IPC_NAMESPACE=t${tree_id}_${test}_;DMI_REGISTRY=${work}/registry.reg;DMI_EVENTLOG_DIR=${work}/eventlog;DMI_RPC_DIR=${work}/rpc;${env}")
endfunction()

# dmi_test(NAME n SOURCES a_test.cc ... [LIBS lib ...] [LABELS quick|full ...])
# One GoogleTest executable, registered with CTest under its own name. It
# runs in a scratch folder of its own; DMI_SOURCE_DIR names the tree so a
# test can find its fixtures.
function(dmi_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main pthread)
  target_compile_definitions(${T_NAME} PRIVATE DMI_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  set(work ${CMAKE_BINARY_DIR}/testwork/${T_NAME})
  file(MAKE_DIRECTORY ${work})
  add_test(NAME ${T_NAME} COMMAND ${T_NAME} WORKING_DIRECTORY ${work})
  if(NOT T_LABELS)
    set(T_LABELS quick)
  endif()
  dmi_test_properties(${T_NAME} ${work} "${T_LABELS}" "${T_ENV}")
endfunction()

# Adds every folder below `root` that has a CMakeLists.txt, with a binary
# folder at the mirrored path.
function(dmi_add_test_tree root)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS ${root}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(f IN LISTS lists)
    get_filename_component(dir ${f} DIRECTORY)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${dir})
    add_subdirectory(${dir} ${CMAKE_BINARY_DIR}/${rel})
  endforeach()
endfunction()

# dmi_shared_library(NAME X SOURCES ... [LIBS ...]): the system's library
# "X.dll" as build/lib/libX.so, with hidden visibility; sources mark what
# they export. Its own references to what it exports bind to itself at
# link time (-Bsymbolic), as a DLL's do: several libraries export the same
# names (every ordinal table, the front end's copies of the data library's
# functions), and a copy another library puts in the global scope first
# must never take one of its calls.
function(dmi_shared_library)
  cmake_parse_arguments(L "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_library(${L_NAME} SHARED ${L_SOURCES})
  target_link_libraries(${L_NAME} PRIVATE ${L_LIBS})
  target_link_options(${L_NAME} PRIVATE -Wl,-Bsymbolic)
  set_target_properties(${L_NAME} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
endfunction()

# dmi_bench(NAME n SOURCES ... [LIBS ...]): a Google Benchmark program.
function(dmi_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark pthread)
  target_compile_definitions(${B_NAME} PRIVATE DMI_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  set_target_properties(${B_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  # In a build with tests, every benchmark also runs once as a smoke test at
  # the smallest time, so a broken benchmark fails the test run. Its timings
  # mean nothing there (sanitizers, a loaded machine).
  if(DMI_TESTS)
    set(work ${CMAKE_BINARY_DIR}/testwork/bench_${B_NAME})
    file(MAKE_DIRECTORY ${work})
    add_test(NAME bench_${B_NAME}
             COMMAND ${B_NAME} --benchmark_min_time=0.001
             WORKING_DIRECTORY ${work})
    dmi_test_properties(bench_${B_NAME} ${work} bench "")
  endif()
endfunction()

# dmi_fuzz(NAME n SOURCES ... [LIBS ...] [SEEDS dir]): a libFuzzer target in
# build-fuzz/fuzz/; `make fuzz` runs every program there, with the seed
# folder named in n.seeds when there is one.
function(dmi_fuzz)
  cmake_parse_arguments(F "" "NAME;SEEDS" "SOURCES;LIBS" ${ARGN})
  add_executable(${F_NAME} ${F_SOURCES})
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${F_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  set_property(GLOBAL APPEND PROPERTY DMI_FUZZ_TARGETS ${F_NAME})
  if(F_SEEDS)
    file(WRITE ${CMAKE_BINARY_DIR}/fuzz/${F_NAME}.seeds ${F_SEEDS})
  endif()
endfunction()

# dmi_collect_targets(VAR dirs...): sets VAR to every target defined in
# the given source folders or below them.
function(dmi_collect_targets var)
  set(pending ${ARGN})
  set(all "")
  while(pending)
    list(POP_FRONT pending dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND pending ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    list(APPEND all ${targets})
  endwhile()
  set(${var} ${all} PARENT_SCOPE)
endfunction()

# dmi_list_programs(OUT dirs...): writes to OUT the path of every program
# (executable target) defined in the given source folders or below them,
# one a line: the product's programs, for the test that runs each of them
# (tests, benchmarks and fuzz targets live in folders of their own).
function(dmi_list_programs out)
  dmi_collect_targets(targets ${ARGN})
  set(content "")
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE")
      string(APPEND content "$<TARGET_FILE:${t}>\n")
    endif()
  endforeach()
  file(GENERATE OUTPUT ${out} CONTENT "${content}")
endfunction()
