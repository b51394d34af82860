# Cross build for 64-bit Windows with Debian's mingw-w64 (posix thread model).
# scripts/build-windows passes TARNO_MINGW_PREFIX (our cached Windows builds of
# third-party libraries) and TARNO_MINGW_SYSINCLUDE (a folder that exposes only
# the host's Boost headers: adding /usr/include itself would pull glibc headers
# in front of the Windows ones).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TARNO_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TARNO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TARNO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TARNO_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${TARNO_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${TARNO_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

# Values given on the first configure are kept for try_compile projects too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TARNO_MINGW_PREFIX TARNO_MINGW_SYSINCLUDE)

set(CMAKE_FIND_ROOT_PATH /usr/${TARNO_MINGW_TRIPLE})
if(TARNO_MINGW_PREFIX)
  list(APPEND CMAKE_FIND_ROOT_PATH ${TARNO_MINGW_PREFIX})
  # pkg-config must see our Windows .pc files and never the host's.
  set(ENV{PKG_CONFIG_LIBDIR} ${TARNO_MINGW_PREFIX}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Wine and Windows both run a statically linked program without shipping the
# compiler's runtime DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
