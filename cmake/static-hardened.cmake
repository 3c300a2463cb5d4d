# The program as it ships to phones: hardened the standard way, linked
# statically (so it needs none of the phone's libraries) and stripped.
# Sets shippedLinkOptions for the program itself; what else this build makes
# is compiled the same way but linked as usual.
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
add_compile_options(-fstack-protector-strong -D_FORTIFY_SOURCE=2)
add_link_options(-Wl,-z,relro,-z,now)
# Leaves out the parts of the static C++ library that nothing calls.
add_compile_options(-ffunction-sections -fdata-sections)
add_link_options(-Wl,--gc-sections)
# Small rather than fast: the program sleeps nearly all the time, and a
# pass's time is its commands'. Optimised across its files when linked, at
# the same level (the link's own -O would be the build type's).
add_compile_options(-Os)
add_link_options(-Os)
include(CheckIPOSupported)
check_ipo_supported(RESULT HAVE_LTO LANGUAGES C CXX)
set(CMAKE_INTERPROCEDURAL_OPTIMIZATION ${HAVE_LTO})
# The program catches no exception: one that is thrown ends it before any
# frame is unwound, so its code needs no landing pads and no unwind tables.
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions> -fno-asynchronous-unwind-tables
  -fno-unwind-tables)
# Each throw of the C++ library ends the program at once, as an uncaught
# exception would: see NoExceptions.cpp. For what is linked as the program is.
set(shippedSources ${PROJECT_SOURCE_DIR}/src/NoExceptions.cpp)
# A static of a function is set up without a lock: only the main thread has
# any (the reflex's thread calls none).
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fno-threadsafe-statics>)

include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_LINK_OPTIONS -static-pie)
check_cxx_source_compiles("int main() { return 0; }" HAVE_STATIC_PIE)
unset(CMAKE_REQUIRED_LINK_OPTIONS)
if(HAVE_STATIC_PIE)
  set(shippedLinkOptions -static-pie -s)
else()
  set(shippedLinkOptions -static -s)
endif()
# The linker works around the Cortex-A53's erratum 843419 (an ADRP at the
# end of a 4 kB page) by turning that ADRP into an ADR, which reaches the
# whole program (1 MB either way), never by a veneer of its own: its veneers
# sit in a section aligned to 4 kB, and one of them can add a page of
# padding to the file. Linking fails, rather than the fix, should the
# program outgrow an ADR's reach.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  include(CheckLinkerFlag)
  check_linker_flag(CXX -Wl,--fix-cortex-a53-843419=adr HAVE_ERRATUM_ADR_FIX)
  if(HAVE_ERRATUM_ADR_FIX)
    list(APPEND shippedLinkOptions -Wl,--fix-cortex-a53-843419=adr)
  endif()
endif()
# What ends the program for an exception is abort() alone, not libstdc++'s
# handler that first prints the exception's name, and so not the demangler
# that comes with it (50 kB, a sixth of the program): on a phone its error
# stream goes nowhere.
list(APPEND shippedLinkOptions -Wl,--defsym=_ZN9__gnu_cxx27__verbose_terminate_handlerEv=abort)
