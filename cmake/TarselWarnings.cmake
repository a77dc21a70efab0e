# Project-wide compile settings: warnings for our own targets, optional sanitizers for all.
add_library(tarsel_warnings INTERFACE)
target_compile_options(tarsel_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Wnon-virtual-dtor
  -Wold-style-cast -Wcast-align -Wnull-dereference -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough)
if(TARSEL_WERROR)
  target_compile_options(tarsel_warnings INTERFACE -Werror)
endif()

if(TARSEL_SANITIZER STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(TARSEL_SANITIZER STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(NOT TARSEL_SANITIZER STREQUAL "")
  message(FATAL_ERROR "TARSEL_SANITIZER must be empty, 'thread' or 'address'")
endif()
