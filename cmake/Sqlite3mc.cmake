# SQLite with the page cipher, compiled from the amalgamation that scripts/setup.sh
# fetched into its cache. The legacy wxSQLite3 AES-128 cipher is the default cipher.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/sqlite3mc.pin _pin REGEX "^SQLITE3MC_NPM_VERSION=")
string(REPLACE "SQLITE3MC_NPM_VERSION=" "" _sqlite3mc_version "${_pin}")

if(DEFINED ENV{ZELN_DEPS_CACHE})
  set(_deps_cache $ENV{ZELN_DEPS_CACHE})
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(_deps_cache $ENV{XDG_CACHE_HOME}/zeln-deps)
else()
  set(_deps_cache $ENV{HOME}/.cache/zeln-deps)
endif()
set(SQLITE3MC_DIR ${_deps_cache}/sqlite3mc-${_sqlite3mc_version}
    CACHE PATH "Folder holding the sqlite3.c and sqlite3.h of SQLite3 Multiple Ciphers")

if(NOT EXISTS ${SQLITE3MC_DIR}/sqlite3.c OR NOT EXISTS ${SQLITE3MC_DIR}/sqlite3.h)
  message(FATAL_ERROR "SQLite3 Multiple Ciphers not found in ${SQLITE3MC_DIR}; run scripts/setup.sh")
endif()

add_library(zeln_sqlite3mc STATIC ${SQLITE3MC_DIR}/sqlite3.c)
target_include_directories(zeln_sqlite3mc SYSTEM PUBLIC ${SQLITE3MC_DIR})
target_compile_definitions(zeln_sqlite3mc
  PUBLIC SQLITE_THREADSAFE=1 SQLITE_OMIT_LOAD_EXTENSION SQLITE_DQS=0
  PRIVATE CODEC_TYPE=CODEC_TYPE_AES128 WXSQLITE3_USE_OLD_ENCRYPTION_SCHEME=1
          SQLITE_DEFAULT_PAGE_SIZE=1024
          # Full-text search of the messages (its trigram tokenizer matches Chinese).
          SQLITE_ENABLE_FTS5
          # The file's cipher is AES-128: the others' code would only be loaded, and
          # paged in around what is used, by every client. ChaCha20 stays, as the
          # engine's value-level functions are registered in any build and need it.
          HAVE_CIPHER_AES_256_CBC=0 HAVE_CIPHER_SQLCIPHER=0 HAVE_CIPHER_RC4=0
          HAVE_CIPHER_ASCON128=0 HAVE_CIPHER_AEGIS=0)
# Optimise the engine even in debug builds; it is third-party code and only slows tests.
# Each function in a section of its own, so that a program leaves out what it never
# calls (the executables link with --gc-sections).
target_compile_options(zeln_sqlite3mc PRIVATE -O2 -w -ffunction-sections -fdata-sections)
set_target_properties(zeln_sqlite3mc PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_link_libraries(zeln_sqlite3mc PUBLIC Threads::Threads ${CMAKE_DL_LIBS} m PRIVATE zeln_hardening)
