# The hardening Debian builds its packages with, in every build of ours: the stack
# protector on functions with arrays or addresses taken, glibc's checked string and
# memory functions, position-independent executables, and relocations resolved at
# start and then made read-only (full RELRO with BIND_NOW).
#
# Under AddressSanitizer a fortified strcpy past its buffer ends in glibc's bare
# "buffer overflow detected" instead of the sanitizer's report of where, and the
# sanitizers' interceptors miss the checked __*_chk variants; so a sanitizer or fuzz
# build leaves _FORTIFY_SOURCE out (and undefines it, for compilers that set it by
# default). It needs optimisation, so Debug leaves it out too.
add_library(zeln_hardening INTERFACE)
target_compile_options(zeln_hardening INTERFACE
  -fstack-protector-strong -Wformat -Werror=format-security)
if(ZELN_SANITIZE OR ZELN_FUZZ)
  target_compile_options(zeln_hardening INTERFACE -U_FORTIFY_SOURCE)
else()
  target_compile_options(zeln_hardening INTERFACE
    "$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
endif()
target_link_options(zeln_hardening INTERFACE LINKER:-z,relro LINKER:-z,now)

# Every executable position-independent, linked with -pie.
include(CheckPIESupported)
check_pie_supported(LANGUAGES C CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
