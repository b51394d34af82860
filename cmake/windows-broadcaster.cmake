# The Windows cross build of both programs (scripts/build-windows --broadcaster):
# tarno-broadcast.exe with every library folder it needs, and tarno-capture.exe.
# Third-party libraries come from TARNO_MINGW_PREFIX, our cached Windows builds of
# Debian's source packages (OpenSSL, RE2, Expat, Opus); Boost is header-only.

set(TARNO_TESTS OFF CACHE BOOL "" FORCE)
set(TARNO_BENCH OFF CACHE BOOL "" FORCE)
if(NOT TARNO_MINGW_SYSINCLUDE OR NOT TARNO_MINGW_PREFIX)
  message(FATAL_ERROR "the Windows build needs TARNO_MINGW_PREFIX and TARNO_MINGW_SYSINCLUDE (scripts/build-windows)")
endif()

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

# The folder holds nothing but the boost symlink (the rest of /usr/include would put
# glibc's headers in front of the Windows ones).
add_library(Boost::headers INTERFACE IMPORTED)
set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${TARNO_MINGW_SYSINCLUDE})

set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL 3 REQUIRED)
# A static libcrypto calls Winsock, the certificate store and the system's random source.
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 bcrypt user32 advapi32)
