# SANITIZERS (for instance address,undefined) builds the program and its
# tests with those sanitizers; any report ends the process as a failure.
set(SANITIZERS "" CACHE STRING "Sanitizers to build with, as for -fsanitize=")

function(add_sanitizers target)
  if(SANITIZERS)
    target_compile_options(${target} PRIVATE
      -fsanitize=${SANITIZERS} -fno-sanitize-recover=all -fno-omit-frame-pointer -g)
    target_link_options(${target} PRIVATE -fsanitize=${SANITIZERS})
  endif()
endfunction()
