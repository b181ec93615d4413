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

