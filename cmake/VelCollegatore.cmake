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

# Builds without sanitisers (the program as scripts/run.sh makes it, and the benches) keep every
# function and datum in a section of its own and link only those something reaches. Besides a
# smaller program, a shared library that only unreached code calls is then not needed at all (the
# link records only the libraries whose symbols the kept code uses), so a process that only reads
# the archive neither maps nor relocates the libraries of the parts it never runs. The sanitised and
# fuzz builds keep their flags: their compiler cache is shared, and they gain nothing from it.
if(NOT VELASTRO_SANITIZE AND NOT VELASTRO_FUZZ AND NOT VELASTRO_TSAN AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  add_compile_options(-ffunction-sections -fdata-sections)
  add_link_options(-Wl,--gc-sections -Wl,--as-needed)
  # The compiler puts the cold parts of functions (error paths, handlers of exceptions) and what runs
  # once at start in sections of their own; kept apart in the program, they no longer share pages
  # with the code a long pass runs, so a pull keeps fewer of the program's pages resident.
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-Wl,-z,keep-text-section-prefix" VEL_LINKER_PREFISSI_TESTO)
  if(VEL_LINKER_PREFISSI_TESTO)
    add_link_options(-Wl,-z,keep-text-section-prefix)
  endif()
endif()

# The order of the program's functions (cmake/ordine-funzioni.txt, written by tools/VelOrdine from
# profiles of a pull): the functions a pass runs are laid side by side at the start of the text, so
# the pages a long pass keeps resident are a few dense blocks instead of most of the program. Only a
# hint: lld skips names that no longer exist, and functions not listed go where they would anyway.
option(VELASTRO_ORDINE_FUNZIONI "Lay out the functions a pull runs side by side (release builds, lld)" ON)
set(VEL_ORDINE_FUNZIONI "${CMAKE_CURRENT_LIST_DIR}/ordine-funzioni.txt")
if(VELASTRO_ORDINE_FUNZIONI AND VEL_LINKER_LLD AND EXISTS "${VEL_ORDINE_FUNZIONI}"
   AND NOT VELASTRO_SANITIZE AND NOT VELASTRO_FUZZ AND NOT VELASTRO_TSAN)
  add_link_options("-Wl,--symbol-ordering-file=${VEL_ORDINE_FUNZIONI}" -Wl,--no-warn-symbol-ordering)
  set(VEL_ORDINE_ATTIVO ON)
endif()

# vel_ordine_dipendenza(target): relinks the target when the order of the functions changes.
function(vel_ordine_dipendenza target)
  if(VEL_ORDINE_ATTIVO)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${VEL_ORDINE_FUNZIONI}")
  endif()
endfunction()
