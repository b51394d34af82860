# The Windows broadcaster under Wine (label windows-broadcaster). Its cross build
# needs Windows builds of OpenSSL, RE2 and Expat (long the first time, then cached);
# TARNO_TEST_WINDOWS_BROADCASTER=0 makes scripts/test leave the label out, and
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

# On a fresh machine this is the longest test of the run: its high cost makes a
# parallel CTest start it first, so the other tests run beside it rather than after
# it; at a lower priority, so that it takes the CPU they leave.
add_test(NAME windows_broadcaster_build
  COMMAND nice -n 19 bash -c "'${PROJECT_SOURCE_DIR}/scripts/build-windows' --broadcaster '${TARNO_WINDOWS_BROADCASTER_BUILD}' && cmake --build '${TARNO_WINDOWS_BROADCASTER_BUILD}' --target tarno-window-probe tarno-capture-replay")
set_tests_properties(windows_broadcaster_build PROPERTIES
  FIXTURES_SETUP tarno_windows_broadcaster LABELS windows-broadcaster TIMEOUT 7200 COST 100000)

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

# A broadcast from the Windows build reaches Chromium on Linux, directly over ICE-TCP;
# the worker is the stand-in that plays back what the Linux worker recorded.
find_program(NODE_PROGRAM node)
if(NODE_PROGRAM AND EXISTS /usr/bin/chromium AND TARGET tarno-capture AND TARGET tarno-desktop-clock)
  add_test(NAME wine_broadcast_e2e
    COMMAND ${NODE_PROGRAM} ${PROJECT_SOURCE_DIR}/e2e/wine_broadcast.mjs
            --server $<TARGET_FILE:tarno-server> --web ${PROJECT_SOURCE_DIR}/web
            --windows ${TARNO_WINDOWS_BROADCASTER_BUILD}
            --capture $<TARGET_FILE:tarno-capture> --clock $<TARGET_FILE:tarno-desktop-clock>
            --wine ${TARNO_WINE64} --wineserver ${TARNO_WINESERVER64} --prefix ${TARNO_BROADCASTER_WINE_PREFIX}
            --shots ${PROJECT_BINARY_DIR}/e2e-screenshots)
  set_tests_properties(wine_broadcast_e2e PROPERTIES
    FIXTURES_REQUIRED tarno_windows_broadcaster LABELS "windows-broadcaster;browser" TIMEOUT 300 RUN_SERIAL TRUE)
endif()

add_test(NAME windows_broadcaster_wine_cleanup
  COMMAND bash -c "WINEPREFIX='${TARNO_BROADCASTER_WINE_PREFIX}' '${TARNO_WINESERVER64}' -k; true")
set_tests_properties(windows_broadcaster_wine_cleanup PROPERTIES
  FIXTURES_CLEANUP tarno_windows_broadcaster LABELS windows-broadcaster)
