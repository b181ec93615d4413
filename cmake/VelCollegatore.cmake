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

# Packed relative relocations (release builds, lld): a position-independent program's pointers to its
# own code and data (vtables, tables of strings, function pointers) are adjusted at every start from a
# table of 24 bytes an entry; packed as bitmaps of neighbouring words the table shrinks to a few KB,
# so the loader reads (and keeps resident) a few pages instead of hundreds of KB. The C library reads
# the packed form from 2.36 on, for objects that depend on its version GLIBC_ABI_DT_RELR: this linker
# does not add that dependency itself, a small object linked into each program does
# (vel_rilocazioni_compatte, called once every target exists). Used only when a program linked so
# runs here.
option(VELASTRO_RILOCAZIONI_COMPATTE "Pack the programs' relative relocations (release builds, lld)" ON)
set(VEL_RILOCAZIONI_SORGENTE "${CMAKE_CURRENT_LIST_DIR}/VelRilocazioniRelative.cpp")
if(VELASTRO_RILOCAZIONI_COMPATTE AND VEL_LINKER_LLD
   AND NOT VELASTRO_SANITIZE AND NOT VELASTRO_FUZZ AND NOT VELASTRO_TSAN AND NOT CMAKE_CROSSCOMPILING)
  set(_vel_relr_prova "${PROJECT_BINARY_DIR}/generated/VelProvaRilocazioni.cpp")
  file(WRITE "${_vel_relr_prova}"
       "#include \"${VEL_RILOCAZIONI_SORGENTE}\"\n#include <string>\n"
       "struct A { virtual ~A() = default; virtual int F() const { return 1; } };\n"
       "struct B : A { int F() const override { return 2; } };\n"
       "static const char* const kTesti[] = {\"uno\", \"due\"};\n"
       "int main(int argc, char**) { const A* a = argc > 5 ? new A : new B; std::string t = kTesti[argc % 2];\n"
       "  const int r = a->F() == 2 && t == \"due\" ? 0 : 1; delete a; return r; }\n")
  try_run(VEL_RILOCAZIONI_ESEGUITO VEL_RILOCAZIONI_COLLEGATO "${PROJECT_BINARY_DIR}/generated/prova-rilocazioni"
          "${_vel_relr_prova}" CMAKE_FLAGS -DCMAKE_POSITION_INDEPENDENT_CODE=ON
          LINK_OPTIONS -fuse-ld=lld -pie -Wl,--pack-dyn-relocs=relr)
  if(VEL_RILOCAZIONI_COLLEGATO AND VEL_RILOCAZIONI_ESEGUITO EQUAL 0)
    add_library(vel_rilocazioni_relative OBJECT "${VEL_RILOCAZIONI_SORGENTE}")
    set_target_properties(vel_rilocazioni_relative PROPERTIES UNITY_BUILD OFF)
    set(VEL_RILOCAZIONI_ATTIVE ON)
    message(STATUS "Relative relocations: packed")
  endif()
endif()

# vel_rilocazioni_compatte(): links every program made so far with packed relative relocations and
# the object that asks the C library for them (the top directory calls it after its last target).
function(vel_rilocazioni_compatte)
  if(NOT VEL_RILOCAZIONI_ATTIVE)
    return()
  endif()
  set(_cartelle "${PROJECT_SOURCE_DIR}")
  while(_cartelle)
    list(POP_FRONT _cartelle _cartella)
    get_property(_figlie DIRECTORY "${_cartella}" PROPERTY SUBDIRECTORIES)
    list(APPEND _cartelle ${_figlie})
    get_property(_bersagli DIRECTORY "${_cartella}" PROPERTY BUILDSYSTEM_TARGETS)
    foreach(_t IN LISTS _bersagli)
      get_target_property(_tipo ${_t} TYPE)
      if(_tipo STREQUAL "EXECUTABLE")
        target_sources(${_t} PRIVATE $<TARGET_OBJECTS:vel_rilocazioni_relative>)
        target_link_options(${_t} PRIVATE -Wl,--pack-dyn-relocs=relr -Wl,--undefined=vel_rilocazioni_relative)
      endif()
    endforeach()
  endwhile()
endfunction()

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
