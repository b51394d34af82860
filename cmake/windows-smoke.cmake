# Smoke tests of the Windows build under Wine, part of the native test run when
# the mingw-w64 compiler and Debian's wine64 are installed. One test builds the
# cross build (scripts/build-windows; seconds once its cache is warm) and prepares
# a private Wine prefix; the smoke cases depend on it as a fixture.

find_program(TARNO_MINGW_CXX x86_64-w64-mingw32-g++-posix)
find_program(TARNO_WINE64 wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(TARNO_WINESERVER64 wineserver64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(TARNO_XVFB_RUN xvfb-run)
if(NOT TARNO_MINGW_CXX OR NOT TARNO_WINE64 OR NOT TARNO_WINESERVER64 OR NOT TARNO_XVFB_RUN)
  message(STATUS "Wine smoke tests skipped: mingw-w64, wine64 or xvfb-run missing")
  return()
endif()

set(TARNO_WINDOWS_TEST_BUILD ${PROJECT_BINARY_DIR}/windows)
set(TARNO_WINE_PREFIX ${PROJECT_BINARY_DIR}/wineprefix)
set(TARNO_WINE_ENV WINEPREFIX=${TARNO_WINE_PREFIX} WINEDEBUG=-all "WINEDLLOVERRIDES=mscoree,mshtml=")

add_test(NAME windows_cross_build
  COMMAND env ${TARNO_WINE_ENV} bash -c "'${PROJECT_SOURCE_DIR}/scripts/build-windows' '${TARNO_WINDOWS_TEST_BUILD}' && '${TARNO_WINE64}' cmd /c exit 0 >/dev/null 2>&1")
set_tests_properties(windows_cross_build PROPERTIES FIXTURES_SETUP tarno_windows_build TIMEOUT 1800)

add_executable(wine_smoke_tests ${PROJECT_SOURCE_DIR}/worker/main_wine_smoke.cpp)
target_link_libraries(wine_smoke_tests PRIVATE GTest::gtest_main)
target_compile_definitions(wine_smoke_tests PRIVATE
  TARNO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  TARNO_WINDOWS_BUILD="${TARNO_WINDOWS_TEST_BUILD}"
  TARNO_WINE="${TARNO_WINE64}"
  TARNO_WINE_PREFIX="${TARNO_WINE_PREFIX}"
  TARNO_WINESERVER="${TARNO_WINESERVER64}")
tarno_target_defaults(wine_smoke_tests)
gtest_discover_tests(wine_smoke_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
  PROPERTIES FIXTURES_REQUIRED tarno_windows_build)

# Wine's server and services outlive the programs they ran; end them with the tests.
add_test(NAME windows_wine_cleanup
  COMMAND bash -c "WINEPREFIX='${TARNO_WINE_PREFIX}' '${TARNO_WINESERVER64}' -k; WINEPREFIX='${TARNO_WINE_PREFIX}-display' '${TARNO_WINESERVER64}' -k; true")
set_tests_properties(windows_wine_cleanup PROPERTIES FIXTURES_CLEANUP tarno_windows_build)
