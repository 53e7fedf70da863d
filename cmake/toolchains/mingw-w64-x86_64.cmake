# Cross build for 64-bit Windows with Debian's MinGW-w64 (the posix thread model, which
# std::thread and the C++23 library need). The libraries come from one prefix, built by
# scripts/deps/build-libraries.sh mingw:
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64-x86_64.cmake \
#     -DENVHATCH_MINGW_PREFIX=DIR ...
# Programs built for the target run under wine (scripts/wine/wine-run.sh), tests included.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ENVHATCH_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ENVHATCH_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ENVHATCH_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ENVHATCH_MINGW_TRIPLE}-windres)

# try_compile projects read this file again and need the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ENVHATCH_MINGW_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${ENVHATCH_MINGW_TRIPLE})
if(ENVHATCH_MINGW_PREFIX)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${ENVHATCH_MINGW_PREFIX})
  # pkg-config reads only the prefix's own .pc files, never the host's.
  set(ENV{PKG_CONFIG_LIBDIR} ${ENVHATCH_MINGW_PREFIX}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One file that needs nothing beside the system's own DLLs: the C and C++ runtimes and
# winpthread linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# The build directory keeps its own wine prefix.
get_filename_component(ENVHATCH_WINE_RUN ${CMAKE_CURRENT_LIST_DIR}/../../scripts/wine/wine-run.sh
  ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${ENVHATCH_WINE_RUN} ${CMAKE_BINARY_DIR}/wine)

# The prefix's static OpenSSL, with the system libraries it needs.
set(OPENSSL_USE_STATIC_LIBS TRUE)
if(ENVHATCH_MINGW_PREFIX)
  set(OPENSSL_ROOT_DIR ${ENVHATCH_MINGW_PREFIX})
endif()
