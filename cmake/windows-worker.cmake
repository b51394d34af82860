# The Windows cross build (scripts/build-windows): the capture worker and every
# Windows-only unit of the project, nothing else. The broadcaster's libraries need
# Windows builds of OpenSSL and libsrtp2, which this build does not carry, so the
# Windows units outside common/ and worker/ are compiled (not linked) by the
# tarno_windows_units target.

set(TARNO_TESTS OFF CACHE BOOL "" FORCE)
set(TARNO_BENCH OFF CACHE BOOL "" FORCE)
if(NOT WIN32)
  message(FATAL_ERROR "TARNO_WINDOWS_WORKER_ONLY needs the mingw-w64 toolchain file (scripts/build-windows)")
endif()
if(NOT TARNO_MINGW_SYSINCLUDE)
  message(FATAL_ERROR "TARNO_MINGW_SYSINCLUDE must name a folder holding a boost symlink")
endif()

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

# Boost is header-only here; the folder holds nothing but the boost symlink.
add_library(Boost::headers INTERFACE IMPORTED)
set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${TARNO_MINGW_SYSINCLUDE})

# The worker needs only the error type of common/. This build carries no OpenSSL,
# and the task runtime and JSON units (Asio and Boost.JSON compiled in, the slowest
# units of the project) would only cost time here, so they are left out;
# common's Windows-only unit (file_windows.cpp) is kept.
add_library(OpenSSL::Crypto INTERFACE IMPORTED)
set(TARNO_SKIP_SOURCES)
foreach(unit crypto random asio_impl json_impl json context runtime retry sync)
  list(APPEND TARNO_SKIP_SOURCES ${PROJECT_SOURCE_DIR}/common/${unit}.cpp)
endforeach()

foreach(dir common worker)
  if(EXISTS ${PROJECT_SOURCE_DIR}/${dir}/CMakeLists.txt)
    add_subdirectory(${dir})
  endif()
endforeach()
# Programs here take single units of common/ whose neighbours (the left-out task
# runtime and JSON units) they do not link: common/ is not batched.
set_target_properties(tarno_common PROPERTIES UNITY_BUILD OFF)

# Windows-only units of the broadcaster's folders. Their libraries need Windows
# builds of OpenSSL and libsrtp2, which this build does not carry: the units are
# compiled here so that they stay correct against the Windows SDK headers.
# (capture/broadcast_process_windows.cpp is linked into tarno-windows-check below.)
set(tarno_windows_unit_sources)
if(EXISTS ${PROJECT_SOURCE_DIR}/tcp/tcp_socket_windows.cpp AND EXISTS ${PROJECT_SOURCE_DIR}/tcp/tcp_probe.h)
  list(APPEND tarno_windows_unit_sources ${PROJECT_SOURCE_DIR}/tcp/tcp_socket_windows.cpp)
endif()
if(EXISTS ${PROJECT_SOURCE_DIR}/tcp/tcp_interfaces_windows.cpp)
  list(APPEND tarno_windows_unit_sources ${PROJECT_SOURCE_DIR}/tcp/tcp_interfaces_windows.cpp)
endif()
if(EXISTS ${PROJECT_SOURCE_DIR}/capture/executable_windows.cpp)
  list(APPEND tarno_windows_unit_sources ${PROJECT_SOURCE_DIR}/capture/executable_windows.cpp)
endif()
if(tarno_windows_unit_sources)
  add_library(tarno_windows_units OBJECT ${tarno_windows_unit_sources})
  target_include_directories(tarno_windows_units PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(tarno_windows_units PRIVATE tarno_common)
  tarno_target_defaults(tarno_windows_units)
endif()

# Checks of Windows code that runs without an NVIDIA GPU (the tests run them under
# Wine): the composition shader and the GPU composition itself, and the worker's
# child process with its pipes and kill-on-close job object.
add_executable(tarno-windows-check
  ${PROJECT_SOURCE_DIR}/worker/main_check_windows.cpp
  ${PROJECT_SOURCE_DIR}/capture/broadcast_process_windows.cpp)
target_include_directories(tarno-windows-check PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(tarno-windows-check PRIVATE tarno_worker tarno_common d3d11 d3dcompiler)
tarno_target_defaults(tarno-windows-check)

# A stand-in for NVIDIA's encoder library that checks the worker's NVENC settings
# (the Wine tests install it in a test prefix; never shipped).
add_library(tarno-nvenc-fake SHARED ${PROJECT_SOURCE_DIR}/worker/main_nvenc_fake_windows.cpp)
set_target_properties(tarno-nvenc-fake PROPERTIES OUTPUT_NAME nvEncodeAPI64 PREFIX "")
target_include_directories(tarno-nvenc-fake PRIVATE ${PROJECT_SOURCE_DIR})
target_link_options(tarno-nvenc-fake PRIVATE -static)
tarno_target_defaults(tarno-nvenc-fake)

# The broadcast window over a scripted broadcaster (the Wine checks of the window:
# it opens, renders its states, presses its buttons and copies to the clipboard).
# It brings the task runtime that the worker leaves out.
set(tarno_window_demo_sources
  ${PROJECT_SOURCE_DIR}/app/main_window_demo_windows.cpp
  ${PROJECT_SOURCE_DIR}/app/broadcast_windows.cpp
  ${PROJECT_SOURCE_DIR}/app/broadcast_window.cpp
  ${PROJECT_SOURCE_DIR}/app/broadcast_view.cpp)
foreach(unit context runtime asio_impl retry sync)
  list(APPEND tarno_window_demo_sources ${PROJECT_SOURCE_DIR}/common/${unit}.cpp)
endforeach()
add_executable(tarno-window-demo ${tarno_window_demo_sources})
target_include_directories(tarno-window-demo PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(tarno-window-demo PRIVATE tarno_common Boost::headers ws2_32 mswsock bcrypt user32 gdi32)
target_link_options(tarno-window-demo PRIVATE -static -mwindows)
tarno_target_defaults(tarno-window-demo)
