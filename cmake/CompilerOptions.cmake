# Warnings apply to our own targets only.
add_library(envhatch_warnings INTERFACE)
target_compile_options(envhatch_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast)
if(ENVHATCH_WERROR)
  target_compile_options(envhatch_warnings INTERFACE -Werror)
endif()

# Sanitizers reach every target that links the library.
add_library(envhatch_sanitizers INTERFACE)
if(ENVHATCH_SANITIZE)
  target_compile_options(envhatch_sanitizers INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(envhatch_sanitizers INTERFACE -fsanitize=address,undefined)
endif()
