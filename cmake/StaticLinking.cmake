# The release build (CMakePresets.json, scripts/release.sh): one fully static file, the C
# library included, so that it runs on any Linux of its architecture and in an empty root.
# libcurl, OpenSSL, nghttp2 and utf8proc come from the prefix in CMAKE_PREFIX_PATH that
# scripts/deps/build-libraries.sh builds.
if(NOT ENVHATCH_STATIC_DEPS)
  return()
endif()

if(NOT CMAKE_PREFIX_PATH)
  message(FATAL_ERROR "ENVHATCH_STATIC_DEPS needs the libraries' prefix in CMAKE_PREFIX_PATH")
endif()
set(PKG_CONFIG_ARGN --static)
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ENVHATCH_STATIC_KIND static CACHE STRING
  "How the release program is linked: static or static-pie")
if(ENVHATCH_STATIC_KIND STREQUAL "static-pie")
  add_compile_options(-fPIE)
  add_link_options(-static-pie)
else()
  # Not position-independent: as static-pie the program is larger and relocates OpenSSL's and
  # libcurl's tables at every start, which touches pages that a start otherwise leaves alone
  # (the README's Install section has the figures).
  add_compile_options(-fno-pie)
  add_link_options(-static -no-pie)
  # Functions that compiled to the same bytes (copies of one template, mostly) kept once;
  # gold cannot link a static-pie program.
  add_link_options(-fuse-ld=gold -Wl,--icf=safe)
endif()
# A section per function and datum, so that the linker drops what the program never uses.
add_compile_options(-ffunction-sections -fdata-sections)
add_link_options(-Wl,--gc-sections)
# The same bytes from any directory: no path of the source or the build in the program.
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=
  -ffile-prefix-map=${PROJECT_BINARY_DIR}/=)
