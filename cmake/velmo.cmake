# Shared build settings for our own targets.

# A compiler cache, when one is installed: rebuilding a tree whose sources did
# not change (CI's three builds, a fresh build folder) then costs a lookup per
# file. The test executables use a precompiled header, which ccache caches
# only with these sloppiness settings (the header's timestamps and
# __DATE__/__TIME__ do not enter the key), so a launcher given as plain
# "ccache" gets them too; any other launcher is used as given.
option(VELMO_CCACHE "Compile through ccache when it is installed" ON)
set(velmo_ccache_sloppiness pch_defines,time_macros,include_file_mtime,include_file_ctime)
if(NOT DEFINED CMAKE_CXX_COMPILER_LAUNCHER AND VELMO_CCACHE)
  find_program(VELMO_CCACHE_PROGRAM ccache)
  if(VELMO_CCACHE_PROGRAM)
    set(CMAKE_CXX_COMPILER_LAUNCHER ${VELMO_CCACHE_PROGRAM})
  endif()
endif()
if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "(^|/)ccache$")
  set(CMAKE_CXX_COMPILER_LAUNCHER
      ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=${velmo_ccache_sloppiness} ${CMAKE_CXX_COMPILER_LAUNCHER})
endif()

# Links through lld when it is installed: an executable with its debug
# information links in a quarter of the system linker's time, and the three
# builds link about seventy test executables each.
option(VELMO_LLD "Link with lld when it is installed" ON)
if(VELMO_LLD)
  find_program(VELMO_LLD_PROGRAM ld.lld)
  if(VELMO_LLD_PROGRAM)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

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

# Libraries compile as unity builds, as the test executables do
# (tests/CMakeLists.txt): a batch of sources is one translation unit, so the
# headers they share are parsed once per batch. A source whose names at file
# level clash with another's, or that g++ refuses to see included, is marked
# SKIP_UNITY_BUILD_INCLUSION beside its library and compiles alone.
set(VELMO_LIBRARY_UNITY_BATCH 8 CACHE STRING "Library sources compiled as one translation unit (0: no unity build)")

# A library of ours: sources relative to the current folder, the repository
# root as include directory.
function(velmo_library name)
  cmake_parse_arguments(ARG "KERNEL" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  if(VELMO_LIBRARY_UNITY_BATCH GREATER 0)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VELMO_LIBRARY_UNITY_BATCH})
  endif()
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
