# ostrel_package(NAME <pkg> SOURCES ... [DEPS ...])
#   A library target ostrel_<pkg> for one package folder; sources relative to it.
#   Headers are included from the tree root: #include "internal/node/node.h".
function(ostrel_package)
  cmake_parse_arguments(P "" "NAME" "SOURCES;DEPS" ${ARGN})
  set(target ostrel_${P_NAME})
  set_property(GLOBAL APPEND PROPERTY OSTREL_PACKAGES ${target})
  if(P_SOURCES)
    add_library(${target} STATIC ${P_SOURCES})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${P_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${P_DEPS})
  endif()
endfunction()

# ostrel_test(NAME <pkg> SOURCES ... [DEPS ...] [LABELS ...])
#   A GoogleTest program ostrel_<pkg>_test, registered with CTest under label <pkg>.
function(ostrel_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;DEPS;LABELS" ${ARGN})
  set(target ostrel_${T_NAME}_test)
  add_executable(${target} ${T_SOURCES})
  target_link_libraries(${target} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE
    OSTREL_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    OSTREL_TESTDATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/testdata")
  # One LABELS value holding every label: the list separator must survive
  # being passed through as a property value.
  set(labels ${T_NAME} ${T_LABELS})
  string(REPLACE ";" "\\;" labels "${labels}")
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${labels}"
    DISCOVERY_TIMEOUT 60)
endfunction()

# ostrel_slice_tests(DEFINE <macro> GROUPS "<name>=<prefix>|<prefix>" ...)
#   The tests of a service slice: one program ostrel_daemon_<name>_test per
#   group of this folder's <prefix>_test.cc files, linking the whole service,
#   labelled "daemon" and built with the slice's macro so that they may
#   include its private headers.
function(ostrel_slice_tests)
  cmake_parse_arguments(S "" "DEFINE" "GROUPS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  foreach(group ${S_GROUPS})
    string(REPLACE "=" ";" parts "${group}")
    list(GET parts 0 name)
    list(GET parts 1 prefixes)
    set(group_tests ${tests})
    list(FILTER group_tests INCLUDE REGEX "/(${prefixes})_test\\.cc$")
    ostrel_test(NAME daemon_${name} SOURCES ${group_tests} DEPS ostrel_daemon LABELS daemon)
    target_compile_definitions(ostrel_daemon_${name}_test PRIVATE ${S_DEFINE})
  endforeach()
endfunction()

# ostrel_fuzz(NAME <name> SOURCES ... [DEPS ...])
#   A fuzz target ostrel_fuzz_<name> (a LLVMFuzzerTestOneInput in <name>_fuzz.cc).
#   With OSTREL_FUZZ (the "fuzz" preset, clang) it links libFuzzer and
#   scripts/fuzz.sh runs it. Otherwise it is a program that replays its seed
#   corpus and kept reproducers, testdata/fuzz/<name>/ beside the source,
#   registered with CTest under the labels "fuzz" and <name>.
function(ostrel_fuzz)
  cmake_parse_arguments(F "" "NAME" "SOURCES;DEPS" ${ARGN})
  set(target ostrel_fuzz_${F_NAME})
  add_executable(${target} ${F_SOURCES})
  target_link_libraries(${target} PRIVATE ${F_DEPS} ostrel_fuzz)
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/testdata/fuzz/${F_NAME})
  if(OSTREL_FUZZ)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  else()
    target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/internal/fuzz/replay.cc)
    add_test(NAME fuzz_${F_NAME} COMMAND ${target} ${corpus})
    set_tests_properties(fuzz_${F_NAME} PROPERTIES LABELS "fuzz;${F_NAME}")
  endif()
endfunction()
