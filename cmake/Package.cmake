# The Debian package (scripts/release.sh): `cpack` packs what cmake/Install.cmake installs.
if(NOT ENVHATCH_INSTALL)
  return()
endif()

set(ENVHATCH_MAINTAINER "envhatch maintainers <maintainers@envhatch.invalid>"
  CACHE STRING "Maintainer field of the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_PACKAGE_NAME envhatch)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${ENVHATCH_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "load secrets from a Vault KV store into the environment")
set(CPACK_PACKAGE_DESCRIPTION "envhatch reads secrets from a KV version 2 engine of a Vault \
server and prints them as shell export lines, writes them into a .env file, or runs a program \
with them in its environment.")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# Directories get 0755 whatever the umask of whoever packs: dpkg creates the missing ones
# (zsh's site-functions, fish's vendor_completions.d) with the package's modes, and root's
# shells load what is in them. Files already get 0644 or 0755 from the install rules.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# The release program is fully static and needs no other package; a build against the
# system's libraries gets their packages from dpkg-shlibdeps.
if(ENVHATCH_STATIC_DEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
if(CMAKE_CROSSCOMPILING)
  if(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
  else()
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${CMAKE_SYSTEM_PROCESSOR})
  endif()
endif()
include(CPack)
