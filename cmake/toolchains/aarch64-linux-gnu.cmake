# Cross build for 64-bit Arm Linux with Debian's aarch64-linux-gnu GCC (g++-aarch64-linux-gnu),
# used by scripts/deps/build-libraries.sh arm64 and the arm64 release build (CMakePresets.json):
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake \
#     [-DENVHATCH_CROSS_PREFIX=DIR] ...
# Libraries are found only in the prefix of the target's libraries
# (scripts/deps/build-libraries.sh arm64) and Debian's cross directory, never among the host's.
# Programs built for the target run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(ENVHATCH_CROSS_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${ENVHATCH_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${ENVHATCH_CROSS_TRIPLE}-g++)

# try_compile projects read this file again and need the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ENVHATCH_CROSS_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${ENVHATCH_CROSS_TRIPLE})
if(ENVHATCH_CROSS_PREFIX)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${ENVHATCH_CROSS_PREFIX})
  # pkg-config reads only the prefix's own .pc files, never the host's.
  set(ENV{PKG_CONFIG_LIBDIR} ${ENVHATCH_CROSS_PREFIX}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
  set(OPENSSL_ROOT_DIR ${ENVHATCH_CROSS_PREFIX})
endif()
# RapidJSON is headers only, the same for every target: Debian's, from the host, through a
# directory that holds nothing else (the host's /usr/include must not shadow the target's).
if(NOT RAPIDJSON_INCLUDE_DIR AND EXISTS /usr/include/rapidjson)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/rapidjson-include)
  file(CREATE_LINK /usr/include/rapidjson ${CMAKE_BINARY_DIR}/rapidjson-include/rapidjson SYMBOLIC)
  set(RAPIDJSON_INCLUDE_DIR ${CMAKE_BINARY_DIR}/rapidjson-include CACHE PATH "RapidJSON's headers")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(ENVHATCH_QEMU qemu-aarch64-static)
if(ENVHATCH_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ENVHATCH_QEMU})
endif()
