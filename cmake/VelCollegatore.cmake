# The linker. The test programs link most of the project's libraries into executables of hundreds of
# megabytes (sanitised, with line tables); LLVM's lld links them in less than half the time of the GNU
# linker. It is used when the compiler can drive it (Debian package lld), else the default linker.
option(VELASTRO_LLD "Link with lld when it is installed" ON)
if(VELASTRO_LLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=lld" VEL_LINKER_LLD)
  if(VEL_LINKER_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# vel_avvio_rapido(target): links a program that the tests start many times (once per test suite,
# and again for every crash round) as a fixed-address executable. A sanitised position-independent
# test program spends about half of its start-up applying its own relocations; at a fixed address
# there are none. Programs that use Qt stay position-independent: Qt is built for -fPIC code only,
# and compares addresses of its functions that a fixed-address program would see through stubs.
# Call it after the target's target_link_libraries.
function(vel_avvio_rapido target)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    return()
  endif()
  vel_usa_qt(_qt ${target})
  if(NOT _qt)
    target_link_options(${target} PRIVATE -no-pie)
  endif()
endfunction()
