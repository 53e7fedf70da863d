# The outside libraries: libcurl and utf8proc through pkg-config, RapidJSON's headers, and
# OpenSSL's libssl and libcrypto. The system's, or those of the prefix a release or cross
# build names.
find_package(PkgConfig REQUIRED)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
find_path(RAPIDJSON_INCLUDE_DIR rapidjson/reader.h REQUIRED)
find_package(OpenSSL REQUIRED)
