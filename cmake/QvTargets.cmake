# Helpers shared by every folder's CMakeLists.txt.

# Test programs compiled as one unit per program (a unity build): their files
# share the test framework's and the libraries' headers, so this halves the
# compile time of a tree built from nothing (the presets turn it on;
# -DQV_UNITY_TESTS=OFF compiles them file by file). Helpers in a test file's
# anonymous namespace need names of their own in the program; a file whose
# names meet another's is listed in cmake/QvUnityExclusions.cmake and
# compiled alone.
option(QV_UNITY_TESTS "Compile each test program as one unit" OFF)

# Compile options of the test programs and fuzz replay programs alone, after the
# build type's own (a preset sets them): their own code runs briefly, so less
# optimisation and line tables with function names alone (-g1, enough for back
# traces) save much of a build's compile time while the libraries they test
# keep the build type's.
set(QV_TEST_COMPILE_OPTIONS "" CACHE STRING "Compile options of the test and fuzz replay programs")

# qv_add_test(<name> SOURCES <files...> LIBS <targets...> [PROPERTIES <ctest properties...>])
# Builds one GoogleTest program and registers each of its tests with ctest.
function(qv_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${QV_TEST_COMPILE_OPTIONS})
  if(QV_UNITY_TESTS)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  else()
    set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} qv_testsupport GTest::gmock GTest::gtest_main Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/tests
    PROPERTIES ${ARG_PROPERTIES})
endfunction()

# qv_add_benchmark(<name> SOURCES <files...> LIBS <targets...>)
# Benchmarks are built, never run by the test command.
function(qv_add_benchmark name)
  if(NOT QV_BUILD_BENCHMARKS)
    return()
  endif()
  find_package(benchmark REQUIRED)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark_main)
  # Benchmark files repeat their helpers' names; each compiles alone.
  set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# qv_add_fuzz_target(<name> SOURCE <file> LIBS <targets...>)
# A libFuzzer target of a parser of outside input. <file> (in the folder's
# fuzz/) defines LLVMFuzzerTestOneInput; its seed corpus lies in
# fuzz/<name>/seeds and the inputs of faults once found in fuzz/<name>/crashes.
# The fuzz preset builds the fuzzer (build/fuzz/fuzz/<name>, run it with
# scripts/fuzz); every other preset builds <name> as a replay program (in
# tests/) and a test, <name>.Replay, that feeds every seed and crash input
# through the same entry. Name fuzz targets qv_<what>_fuzz.
if(QV_FUZZ)
  add_custom_target(qv_fuzz_all)
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz-targets.txt "")
endif()

function(qv_add_fuzz_target name)
  cmake_parse_arguments(ARG "" "SOURCE" "LIBS" ${ARGN})
  set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${name}/seeds)
  set(crashes ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${name}/crashes)
  if(NOT IS_DIRECTORY ${seeds})
    message(FATAL_ERROR "fuzz target ${name} has no seed corpus in ${seeds}")
  endif()
  if(QV_FUZZ)
    add_executable(${name} ${ARG_SOURCE})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    add_dependencies(qv_fuzz_all ${name})
    # One line per target for scripts/fuzz: name, program, seeds, crashes.
    file(APPEND ${CMAKE_BINARY_DIR}/fuzz-targets.txt
         "${name}\t${CMAKE_BINARY_DIR}/fuzz/${name}\t${seeds}\t${crashes}\n")
  else()
    add_executable(${name} ${ARG_SOURCE})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} qv_fuzz_replay)
    target_compile_options(${name} PRIVATE ${QV_TEST_COMPILE_OPTIONS})
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    add_test(NAME ${name}.Replay COMMAND ${name} ${seeds} ${crashes}
             WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  endif()
endfunction()

# qv_add_resources(<target> <file>.rc)
# Compiles a resource description with qv_rc into a source of the target's
# own (it registers the module's resources when the module is loaded).
function(qv_add_resources target description)
  get_filename_component(name ${description} NAME_WE)
  set(source ${CMAKE_CURRENT_SOURCE_DIR}/${description})
  set(output ${CMAKE_CURRENT_BINARY_DIR}/${target}_${name}_resources.cpp)
  add_custom_command(
    OUTPUT ${output}
    COMMAND qv_rc ${source} ${output} ${output}.d
    DEPENDS qv_rc ${source}
    DEPFILE ${output}.d
    COMMENT "Compiling the resources of ${target}")
  target_sources(${target} PRIVATE ${output})
  target_link_libraries(${target} PRIVATE qv_ui)
endfunction()
