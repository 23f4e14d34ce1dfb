# Build-wide settings and the helpers every folder uses to declare its targets.

if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE Release)
endif()

find_program(VANTRI_CCACHE ccache)
if(VANTRI_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER ${VANTRI_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${VANTRI_CCACHE})
endif()

find_program(VANTRI_LLD ld.lld)
if(VANTRI_LLD)
  add_link_options(-fuse-ld=lld)
endif()

set(CMAKE_UNITY_BUILD ON)
set(CMAKE_UNITY_BUILD_BATCH_SIZE 12)

add_compile_options(-Wall -Wextra -Wno-unused-parameter)
# GCC 12 at -O2 reports uninitialised reads inside libstdc++'s own moves of
# std::variant and std::optional (of strings, vectors and unique pointers) that
# cannot happen; clang's uninitialised-use warnings and the sanitized builds
# still check our code.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wno-maybe-uninitialized)
endif()
if(VANTRI_WERROR)
  add_compile_options(-Werror)
endif()
# Paths recorded in error locations are relative to the source root, so that
# messages and ccache hits do not depend on where the clone lives.
add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=)

if(VANTRI_SANITIZE)
  # Pointer-overflow and object-size checks are left out: they double the
  # compile time of the sanitized build, and AddressSanitizer already catches
  # the out-of-bounds accesses they would lead to.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=pointer-overflow,object-size
                      -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(VANTRI_TSAN)
  if(VANTRI_SANITIZE)
    message(FATAL_ERROR "VANTRI_TSAN and VANTRI_SANITIZE cannot be combined")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

set(VANTRI_FUZZ_ENABLED OFF)
if(VANTRI_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(VANTRI_FUZZ_ENABLED ON)
  # Coverage feedback from library code makes fuzzing find far more, but the
  # instrumentation slows every compile: only the `fuzz` preset has it; other
  # builds instrument the harnesses alone, enough for short runs from seeds.
  if(VANTRI_FUZZ_COVERAGE)
    add_compile_options(-fsanitize=fuzzer-no-link)
  endif()
endif()

# vantri_library(NAME <target> [DEPS <targets...>] [SOURCES <extra...>])
# One static library per folder: every *.cc in the calling folder except
# tests, fuzz targets and benchmarks.
function(vantri_library)
  cmake_parse_arguments(ARG "" "NAME" "DEPS;SOURCES;EXCLUDE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  list(FILTER srcs EXCLUDE REGEX "_(test|fuzz|bench)\\.cc$")
  foreach(ex ${ARG_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX "${ex}")
  endforeach()
  add_library(${ARG_NAME} STATIC ${srcs} ${ARG_SOURCES})
  target_include_directories(${ARG_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS})
endfunction()

# vantri_test_suite(NAME <exe> LABEL <label> DEPS <targets...>)
# One test executable per layer: every *_test.cc in the calling folder.
function(vantri_test_suite)
  cmake_parse_arguments(ARG "" "NAME;LABEL" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  add_executable(${ARG_NAME} ${srcs} $<TARGET_OBJECTS:vantri_test_main>)
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} vantri_testing GTest::gmock GTest::gtest)
  # Test code itself is not optimised in debug builds: it compiles in under half
  # the time, and the work it calls runs in the optimised libraries.
  target_compile_options(${ARG_NAME} PRIVATE $<$<CONFIG:Debug>:-O0>)
  gtest_discover_tests(${ARG_NAME} DISCOVERY_MODE PRE_TEST
                       PROPERTIES LABELS ${ARG_LABEL}
                       ENVIRONMENT "VANTRI_FUZZ_SEEDS=${CMAKE_BINARY_DIR}/fuzz-seeds")
  # Fuzz targets of the same layer sit beside its tests.
  file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cc)
  if(VANTRI_FUZZ_ENABLED)
    foreach(f ${fuzzers})
      get_filename_component(fname ${f} NAME_WE)
      add_executable(${fname} ${f})
      set_target_properties(${fname} PROPERTIES UNITY_BUILD OFF
                            RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
      target_link_libraries(${fname} PRIVATE ${ARG_DEPS})
      target_compile_options(${fname} PRIVATE -fsanitize=fuzzer-no-link)
      target_link_options(${fname} PRIVATE -fsanitize=fuzzer)
    endforeach()
  endif()
endfunction()

# vantri_benchmark(NAME <exe> DEPS <targets...>): every *_bench.cc in the folder.
function(vantri_benchmark)
  cmake_parse_arguments(ARG "" "NAME" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_bench.cc)
  add_executable(${ARG_NAME} ${srcs})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} benchmark::benchmark_main)
endfunction()

# Adds every immediate subfolder that has a CMakeLists.txt.
function(vantri_add_subfolders)
  file(GLOB entries CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  list(SORT entries)
  foreach(e ${entries})
    get_filename_component(dir ${e} DIRECTORY)
    add_subdirectory(${dir})
  endforeach()
endfunction()
