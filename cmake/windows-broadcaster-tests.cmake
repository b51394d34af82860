# The Windows broadcaster under Wine (label windows-broadcaster). Its cross build
# needs Windows builds of OpenSSL, RE2 and Expat (long the first time, then cached),
# so scripts/test leaves the label out unless TARNO_TEST_WINDOWS_BROADCASTER=1;
# `ctest -L windows-broadcaster` runs it on its own.

if(NOT TARGET tarno-server OR NOT TARGET tarno-screenshot)
  return()
endif()
find_program(TARNO_MINGW_CXX x86_64-w64-mingw32-g++-posix)
find_program(TARNO_WINE64 wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(TARNO_WINESERVER64 wineserver64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(TARNO_XVFB Xvfb)
if(NOT TARNO_MINGW_CXX OR NOT TARNO_WINE64 OR NOT TARNO_WINESERVER64 OR NOT TARNO_XVFB)
  message(STATUS "Windows broadcaster tests skipped: mingw-w64, wine64 or Xvfb missing")
  return()
endif()

set(TARNO_WINDOWS_BROADCASTER_BUILD ${PROJECT_BINARY_DIR}/windows-broadcaster)
set(TARNO_BROADCASTER_WINE_PREFIX ${PROJECT_BINARY_DIR}/wineprefix-broadcaster)

add_test(NAME windows_broadcaster_build
  COMMAND bash -c "'${PROJECT_SOURCE_DIR}/scripts/build-windows' --broadcaster '${TARNO_WINDOWS_BROADCASTER_BUILD}' && cmake --build '${TARNO_WINDOWS_BROADCASTER_BUILD}' --target tarno-window-probe")
set_tests_properties(windows_broadcaster_build PROPERTIES
  FIXTURES_SETUP tarno_windows_broadcaster LABELS windows-broadcaster TIMEOUT 7200)

add_executable(wine_broadcaster_tests ${PROJECT_SOURCE_DIR}/app/main_wine_broadcaster.cpp)
target_link_libraries(wine_broadcaster_tests PRIVATE GTest::gtest_main)
target_compile_definitions(wine_broadcaster_tests PRIVATE
  TARNO_WINDOWS_BROADCASTER_BUILD="${TARNO_WINDOWS_BROADCASTER_BUILD}"
  TARNO_WINE="${TARNO_WINE64}"
  TARNO_WINESERVER="${TARNO_WINESERVER64}"
  TARNO_WINE_PREFIX="${TARNO_BROADCASTER_WINE_PREFIX}"
  TARNO_SERVER_PROGRAM="$<TARGET_FILE:tarno-server>"
  TARNO_SCREENSHOT_PROGRAM="$<TARGET_FILE:tarno-screenshot>"
  TARNO_ARTIFACT_DIR="${PROJECT_BINARY_DIR}/artifacts")
add_dependencies(wine_broadcaster_tests tarno-server tarno-screenshot)
tarno_target_defaults(wine_broadcaster_tests)
gtest_discover_tests(wine_broadcaster_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
  PROPERTIES FIXTURES_REQUIRED tarno_windows_broadcaster LABELS windows-broadcaster TIMEOUT 300)

add_test(NAME windows_broadcaster_wine_cleanup
  COMMAND bash -c "WINEPREFIX='${TARNO_BROADCASTER_WINE_PREFIX}' '${TARNO_WINESERVER64}' -k; true")
set_tests_properties(windows_broadcaster_wine_cleanup PROPERTIES
  FIXTURES_CLEANUP tarno_windows_broadcaster LABELS windows-broadcaster)
