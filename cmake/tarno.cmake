# Shared build rules: one static library per folder, tests beside the code,
# platform files picked by their suffix (_linux / _windows / _posix).

macro(tarno_find_dependencies)
  find_package(Threads REQUIRED)
  find_package(Boost 1.81.0 EXACT CONFIG REQUIRED COMPONENTS headers)
  find_package(OpenSSL REQUIRED)
  find_package(PkgConfig REQUIRED)
  if(TARNO_TESTS AND NOT TARNO_FUZZ AND NOT WIN32)
    find_package(GTest REQUIRED)
  endif()
  if(TARNO_BENCH AND NOT TARNO_FUZZ AND NOT WIN32)
    find_package(benchmark REQUIRED)
  endif()
endmacro()

set(TARNO_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
# g++ 12 reports Asio's coroutine frame allocator as a mismatched new/delete once
# coroutines are inlined into each other (a false positive of that release).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND TARNO_WARNINGS -Wno-mismatched-new-delete)
  # …and, in optimised builds, a -Wrestrict false positive inside std::string's inlined
  # concatenation (GCC bug 105329).
  list(APPEND TARNO_WARNINGS -Wno-restrict)
  # Its flow-sensitive warnings misfire once -O2/-O3 inline across our parsers and
  # containers (uninitialised optionals, memcpy bounds through spans); the Debug/ASan
  # build keeps them, and the sanitisers check what they guess at.
  foreach(w maybe-uninitialized stringop-overflow array-bounds stringop-overread)
    list(APPEND TARNO_WARNINGS $<$<NOT:$<CONFIG:Debug>>:-Wno-${w}>)
  endforeach()
endif()
if(NOT TARNO_FUZZ)
  list(APPEND TARNO_WARNINGS -Werror)
endif()

# Flags every target of ours gets (libraries, tests, programs).
function(tarno_target_defaults target)
  target_compile_options(${target} PRIVATE ${TARNO_WARNINGS})
  target_compile_definitions(${target} PUBLIC
    BOOST_ASIO_SEPARATE_COMPILATION
    BOOST_BEAST_SEPARATE_COMPILATION
    BOOST_ASIO_NO_DEPRECATED
    BOOST_JSON_NO_LIB BOOST_URL_NO_LIB)
  if(WIN32)
    target_compile_definitions(${target} PUBLIC _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE)
  endif()
  # A unity build (the Windows cross build's) compiles a target's files in batches,
  # which parses the heavy Asio and Beast headers once per batch instead of once per
  # file. A file that compiles a header-only library's own sources (<…/src.hpp>)
  # stays on its own: those must come before every other Boost header. g++ warns
  # about a type without linkage (a coroutine frame holding a lambda) used from a
  # file that is not the main file, which in a batch every file is.
  if(CMAKE_UNITY_BUILD)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
    get_target_property(sources ${target} SOURCES)
    foreach(source ${sources})
      if(source MATCHES "\\.cpp$")
        get_filename_component(path ${source} ABSOLUTE)
        file(STRINGS ${path} compiles_library REGEX "#include <boost/.*/src\\.hpp>")
        if(compiles_library)
          set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
        endif()
      endif()
    endforeach()
  endif()
  if(TARNO_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
  if(TARNO_TSAN)
    # Asio orders a handler's memory with standalone fences, which ThreadSanitizer does
    # not model; g++ warns about each one. Its queues hand handlers over under a mutex,
    # which the sanitizer does see, so the warning carries nothing for us.
    target_compile_options(${target} PRIVATE -fsanitize=thread -fno-omit-frame-pointer
      $<$<CXX_COMPILER_ID:GNU>:-Wno-tsan>)
    target_link_options(${target} PRIVATE -fsanitize=thread)
  endif()
  if(TARNO_FUZZ)
    # libstdc++ 12 hides std::expected from clang unless it sees the C++20 concepts level it implements.
    target_compile_options(${target} PRIVATE -Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L
      -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
endfunction()

# Sources of a folder: every .cpp below it except tests, benchmarks, fuzz targets,
# program entry points (main*.cpp) and files of the other platform.
function(tarno_collect_sources out dir)
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  set(kept)
  foreach(f ${all})
    get_filename_component(n ${f} NAME_WE)
    if(f IN_LIST TARNO_SKIP_SOURCES)
      continue()
    endif()
    if(n MATCHES "_test$" OR n MATCHES "_bench$" OR n MATCHES "_fuzz$" OR n MATCHES "^main")
      continue()
    endif()
    if(WIN32)
      if(n MATCHES "_linux$" OR n MATCHES "_posix$")
        continue()
      endif()
    else()
      if(n MATCHES "_windows$")
        continue()
      endif()
      if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux" AND n MATCHES "_linux$")
        continue()
      endif()
    endif()
    list(APPEND kept ${f})
  endforeach()
  set(${out} ${kept} PARENT_SCOPE)
endfunction()

# tarno_library(<name> [DEPS targets...]) builds the folder of the calling CMakeLists.txt
# as the static library tarno_<name>; its headers are included as "<name>/file.h".
function(tarno_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  tarno_collect_sources(srcs ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT srcs)
    return()  # nothing written yet
  endif()
  add_library(tarno_${name} STATIC ${srcs})
  target_include_directories(tarno_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(tarno_${name} PUBLIC ${ARG_DEPS})
  tarno_target_defaults(tarno_${name})
endfunction()

# tarno_tests(<name> [DEPS targets...]) builds every *_test.cpp of the folder, and the
# environment that stops the runtime after the tests, into <name>_tests and registers
# each test case with CTest.
function(tarno_tests name)
  if(NOT TARNO_TESTS OR TARNO_FUZZ OR WIN32)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT tests OR NOT TARGET tarno_${name})
    return()
  endif()
  # Every test binary stops the runtime at the end (common's own glob finds the file).
  if(NOT name STREQUAL "common")
    list(APPEND tests ${PROJECT_SOURCE_DIR}/common/stop_runtime_env_test.cpp)
  endif()
  add_executable(${name}_tests ${tests})
  target_link_libraries(${name}_tests PRIVATE tarno_${name} ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  tarno_target_defaults(${name}_tests)
  gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    PROPERTIES ENVIRONMENT "TARNO_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# tarno_program(<target> SOURCES ... DEPS ...) builds a program of ours.
function(tarno_program target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS})
  tarno_target_defaults(${target})
endfunction()

# tarno_benchmark(<target> SOURCES ... DEPS ...): Google Benchmark programs (not run by CTest).
function(tarno_benchmark target)
  if(NOT TARNO_BENCH OR TARNO_FUZZ OR WIN32)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  tarno_target_defaults(${target})
endfunction()

# tarno_fuzzer(<target> SOURCES ... DEPS ...): libFuzzer targets, only in the fuzz build.
# Each is also registered as a short CTest run by scripts/fuzz.
function(tarno_fuzzer target)
  if(NOT TARNO_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS})
  tarno_target_defaults(${target})
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY TARNO_FUZZERS ${target})
endfunction()
