# Flags every target of the project shares: warnings, and source names in log lines
# relative to the source tree ("store/messagestore.cpp", not an absolute path).
add_library(zeln_common INTERFACE)
target_compile_features(zeln_common INTERFACE cxx_std_20)
target_compile_options(zeln_common INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wformat=2
  -fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=
  -fmacro-prefix-map=${PROJECT_BINARY_DIR}/=)
target_compile_definitions(zeln_common INTERFACE
  QT_NO_CAST_FROM_ASCII QT_NO_FOREACH QT_NO_KEYWORDS)
target_include_directories(zeln_common INTERFACE ${PROJECT_SOURCE_DIR})
