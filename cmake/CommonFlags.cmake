# Flags every target of the project shares: warnings, and source names in log lines
# relative to the source tree ("store/messagestore.cpp", not an absolute path).
# The compiler cache hands the compiler paths relative to the build folder instead
# ("../store/messagestore.cpp", "../src/store/..." in a tree built as a subproject),
# so that relative form of the source root is mapped away too.
file(RELATIVE_PATH _zeln_source_from_build ${CMAKE_BINARY_DIR} ${PROJECT_SOURCE_DIR})
# CMake ends a path to a parent folder with a slash ("../") but not a deeper one
# ("../src"); the map below adds its own.
string(REGEX REPLACE "/$" "" _zeln_source_from_build "${_zeln_source_from_build}")
add_library(zeln_common INTERFACE)
target_compile_features(zeln_common INTERFACE cxx_std_20)
target_compile_options(zeln_common INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wformat=2
  -fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=
  -fmacro-prefix-map=${PROJECT_BINARY_DIR}/=
  -fmacro-prefix-map=${_zeln_source_from_build}/=)
target_compile_definitions(zeln_common INTERFACE
  QT_NO_CAST_FROM_ASCII QT_NO_FOREACH QT_NO_KEYWORDS)
target_include_directories(zeln_common INTERFACE ${PROJECT_SOURCE_DIR})
# A program keeps only the sections it reaches (the SQLite engine is built a function
# to a section): less to load, and less paged in around what runs.
target_link_options(zeln_common INTERFACE LINKER:--gc-sections)

# ZELN_SANITIZE=address,undefined (or thread): every target of ours, tests included,
# built and linked with those sanitizers; any report ends the program with an error.
set(ZELN_SANITIZE "" CACHE STRING "Sanitizers for every target of the project, e.g. address,undefined")
if(ZELN_SANITIZE)
  target_compile_options(zeln_common INTERFACE
    -fsanitize=${ZELN_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  # Debian's gcc links --as-needed except with a sanitizer; without it a program
  # that makes no SOAP call would still take the gSOAP runtime, whose references to
  # the generated code it lacks then fail to link.
  target_link_options(zeln_common INTERFACE -fsanitize=${ZELN_SANITIZE} -Wl,--as-needed)
endif()

# ZELN_FUZZ (clang only): our code instrumented for libFuzzer's coverage and the
# targets of tests/fuzz linked with its driver; scripts/fuzz.sh builds this way.
option(ZELN_FUZZ "Build the fuzz targets as libFuzzer programs (clang)" OFF)
if(ZELN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ZELN_FUZZ needs clang: CC=clang CXX=clang++")
  endif()
  target_compile_options(zeln_common INTERFACE -fsanitize=fuzzer-no-link)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/Hardening.cmake)
target_link_libraries(zeln_common INTERFACE zeln_hardening)
