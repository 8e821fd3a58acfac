# Shared build settings for our own targets.

# Warnings are errors in our own code; third-party code never sees these flags.
# No -Wnon-virtual-dtor: COM-style interfaces are released through Release(),
# never deleted through the interface, and carry no destructor of their own.
function(velmo_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Werror
    -Wshadow -Wcast-align -Wunused -Woverloaded-virtual
    -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough)
endfunction()

# Kernel-side code (platform kernel services, driver) is built as it would be for
# its own operating system: no exceptions, no run-time type information.
function(velmo_kernel_code target)
  velmo_warnings(${target})
  target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti)
endfunction()

# A library of ours: sources relative to the current folder, the repository
# root as include directory.
function(velmo_library name)
  cmake_parse_arguments(ARG "KERNEL" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  if(ARG_KERNEL)
    velmo_kernel_code(${name})
  else()
    velmo_warnings(${name})
  endif()
  # In the fuzz build the libraries are what is fuzzed: give libFuzzer their coverage.
  if(VELMO_FUZZ)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
endfunction()
