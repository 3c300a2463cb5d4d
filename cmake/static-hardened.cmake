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

include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_LINK_OPTIONS -static-pie)
check_cxx_source_compiles("int main() { return 0; }" HAVE_STATIC_PIE)
unset(CMAKE_REQUIRED_LINK_OPTIONS)
if(HAVE_STATIC_PIE)
  set(shippedLinkOptions -static-pie -s)
else()
  set(shippedLinkOptions -static -s)
endif()
