# Build helpers shared by every directory of the project.

# Warnings are errors in the builds that check the tree (the sanitised and fuzz builds, which
# scripts/test.sh and CI use): a user's build of a release keeps going when a newer compiler finds
# something new to say.
if(VELASTRO_SANITIZE OR VELASTRO_FUZZ)
  set(_vel_werror_predefinito ON)
else()
  set(_vel_werror_predefinito OFF)
endif()
option(VELASTRO_WERROR "Treat compiler warnings as errors (on by default in the sanitised and fuzz builds)"
       ${_vel_werror_predefinito})
set(VEL_WARNINGS -Wall -Wextra -Wpedantic -Wshadow)
if(VELASTRO_WERROR)
  list(APPEND VEL_WARNINGS -Werror)
endif()
# GCC 12 at -O2 and above reports "may overlap" for `"text" + std::string` inside libstdc++
# (GCC bug 105329): a false positive that would stop every optimised build.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND VEL_WARNINGS -Wno-restrict)
  # The same inlined string code at -O3 (the release build) draws false "exceeds maximum object
  # size" and out-of-bounds reports (GCC bugs 105651, 106199): still shown, no longer fatal.
  list(APPEND VEL_WARNINGS $<$<CONFIG:Release>:-Wno-error=stringop-overflow>
       $<$<CONFIG:Release>:-Wno-error=stringop-overread> $<$<CONFIG:Release>:-Wno-error=array-bounds>)
endif()
# In a unity build a test's fixture declared in an anonymous namespace sits in an included file,
# which GCC reports as if a header gave it internal linkage; in the source file itself it is fine.
if(VELASTRO_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND VEL_WARNINGS -Wno-subobject-linkage)
endif()

# The linker (lld when installed).
include("${CMAKE_CURRENT_LIST_DIR}/VelCollegatore.cmake")

# Line tables in the sanitised build: a sanitiser report then names file and line, not only the
# function. They cost 2 to 9 % of an optimised library unit's compile time and make the programs
# larger to link; CI, which reports a failure by the test's name and reruns it locally, goes without.
option(VELASTRO_RIGHE_DEBUG "Line tables (-g1) in the sanitised build" ON)
set(_vel_g -g1)
if(NOT VELASTRO_RIGHE_DEBUG)
  set(_vel_g -g0)
endif()
if(VELASTRO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # Sanitised builds are for tests: keep them quick to compile and link. Line tables are enough for
  # a sanitiser report to name file, line and function; reconfigure with -g to step through locals.
  # The libraries compile at -Og: 15 % less of GCC's time than -O1 for a library unit, and the
  # tests' time goes mostly into waiting on their servers, files and sanitiser checks. A library
  # whose tests spend their time in its own code keeps -O1 (vel_library OTTIMIZZATA).
  set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-Og ${_vel_g}" CACHE STRING "" FORCE)
  set(CMAKE_C_FLAGS_RELWITHDEBINFO "-Og ${_vel_g}" CACHE STRING "" FORCE)
  set(VEL_LIB_OPT_OTTIMIZZATA -O1)
endif()
# In the sanitised build the test, benchmark and corpus replay programs' own code is compiled without
# optimisation, the tests' with line tables only (a sanitiser report still names file and line): it is
# most of what the build compiles, and little of what most tests spend their time in. The libraries
# take -Og (see above).
# A program keeps one copy of each inline or template function that several of its units define (the
# first the linker reads: the test program's own), so the libraries' calls to functions they do not
# inline, such as std::string::push_back, run the test program's unoptimised copy. A test program
# whose tests spend their time in library code is therefore compiled with optimisation (vel_tests
# OTTIMIZZATI, VEL_TEST_OPT_OTTIMIZZATI): -Og, which costs a unit a third more compiler time than
# -O0 (-O1 costs three times as much) and gives the library code about its -O1 speed.
set(VEL_TEST_OPT)
set(VEL_TEST_OPT_OTTIMIZZATI)
set(VEL_BENCH_OPT)
set(VEL_REPLAY_OPT)
if(VELASTRO_SANITIZE)
  set(VEL_TEST_OPT -O0 ${_vel_g})
  set(VEL_TEST_OPT_OTTIMIZZATI -Og ${_vel_g})
  # The benchmarks are only built here (they are measured in a release build), so their own code goes
  # without the sanitisers' instrumentation; the libraries they link keep it, and the programs link
  # the sanitisers' run-time. The corpus replays, which the tests run, keep the sanitisers.
  set(VEL_BENCH_OPT -O0 -g0 -fno-sanitize=all)
  set(VEL_REPLAY_OPT -O0 -g0)
elseif(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # GCC 12 at -O3 inlines libstdc++'s string and vector code into the test and benchmark programs'
  # bodies deep enough to report dozens of false "exceeds maximum object size" and out-of-bounds
  # accesses (the bugs named above); at -O2 it reports none, and every warning stays on. The
  # libraries, which the benchmarks measure, keep -O3.
  set(VEL_TEST_OPT $<$<CONFIG:Release>:-O2>)
  set(VEL_TEST_OPT_OTTIMIZZATI ${VEL_TEST_OPT})
  set(VEL_BENCH_OPT $<$<CONFIG:Release>:-O2>)
  set(VEL_REPLAY_OPT ${VEL_BENCH_OPT})
endif()

if(VELASTRO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "VELASTRO_FUZZ needs clang: configure with CC=clang CXX=clang++")
  endif()
  # Every library is instrumented for coverage, not only the fuzz targets' own files: libFuzzer
  # learns only from the code it can see, and the parsers under test live in the libraries.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  set(VELASTRO_FUZZ_SECONDI 60 CACHE STRING "Seconds each fuzz target runs as a CTest test in the fuzz build")
  # 0: a new random seed each run. Any other value fixes the order in which inputs are tried, so that
  # a shorter run on a slower machine tries a part of what a longer one tried (CI sets one).
  set(VELASTRO_FUZZ_SEME 0 CACHE STRING "libFuzzer seed of the fuzz build's CTest runs (0: random)")
  # With a seed, a cap on the inputs tried makes a fast target's run the same on any machine.
  set(VELASTRO_FUZZ_PROVE -1 CACHE STRING "Inputs each fuzz target tries at most in its CTest run (-1: no cap)")
  add_custom_target(fuzz_tutti)
endif()
if(VELASTRO_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# Precompiled headers shared by the targets of each kind (vel_pch).
include("${CMAKE_CURRENT_LIST_DIR}/VelIntestazioni.cmake")

# vel_add_dirs(dir...): adds each directory that has a CMakeLists.txt.
function(vel_add_dirs)
  foreach(d IN LISTS ARGN)
    if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${d}/CMakeLists.txt")
      add_subdirectory(${d})
    endif()
  endforeach()
endfunction()

# vel_library(NAME name [DEPS lib...] [SOURCES extra...] [OTTIMIZZATA])
# One static library per directory: every .cpp in the directory belongs to it.
# OTTIMIZZATA: compiled at -O1 in the sanitised build, whose other libraries take -Og, for a library
# whose tests spend most of their time in its own code.
function(vel_library)
  cmake_parse_arguments(A "OTTIMIZZATA" "NAME" "DEPS;SOURCES" ${ARGN})
  file(GLOB _src CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  list(FILTER _src EXCLUDE REGEX "/main\\.cpp$")
  if(NOT _src AND NOT A_SOURCES)
    # Headers only, so far.
    add_library(${A_NAME} INTERFACE)
    target_include_directories(${A_NAME} INTERFACE "${PROJECT_SOURCE_DIR}" "${PROJECT_BINARY_DIR}/generated")
    target_link_libraries(${A_NAME} INTERFACE ${A_DEPS})
    return()
  endif()
  add_library(${A_NAME} STATIC ${_src} ${A_SOURCES})
  target_include_directories(${A_NAME} PUBLIC "${PROJECT_SOURCE_DIR}" "${PROJECT_BINARY_DIR}/generated")
  target_compile_options(${A_NAME} PRIVATE ${VEL_WARNINGS})
  if(A_OTTIMIZZATA)
    target_compile_options(${A_NAME} PRIVATE ${VEL_LIB_OPT_OTTIMIZZATA})
  endif()
  target_link_libraries(${A_NAME} PUBLIC ${A_DEPS})
  vel_pch(${A_NAME} lib)
  # A window's file costs the compiler several times what a file of the layers below does (Qt's
  # templates and the lambdas connected to its signals): the Qt libraries compile in smaller units,
  # so that one of them is not alone on the last core at the end of a build.
  vel_usa_qt(_qt ${A_NAME})
  if(_qt AND VELASTRO_UNITY_LOTTO GREATER 1)
    math(EXPR _lotto "${VELASTRO_UNITY_LOTTO} / 2")
    set_target_properties(${A_NAME} PROPERTIES UNITY_BUILD_BATCH_SIZE ${_lotto})
  endif()
endfunction()

set(VEL_TEST_ENV
  "TZ=Europe/Rome"
  "LANG=C.UTF-8"
  "LC_ALL="
  "VELASTRO_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
  "VELASTRO_BUILD_DIR=${PROJECT_BINARY_DIR}")

# vel_tests(NAME name DEPS lib... [OTTIMIZZATI])
# Every *_test.cpp of the directory goes into one GoogleTest program labelled "unit";
# *_peer_test.cpp into a second one labelled "peer", *_ui_test.cpp into a third labelled "ui".
# OTTIMIZZATI: the programs are compiled with optimisation, for tests whose time goes into library
# code (see VEL_TEST_OPT_OTTIMIZZATI).
function(vel_tests)
  if(VELASTRO_FUZZ)
    # The fuzz build makes only the fuzz targets.
    return()
  endif()
  cmake_parse_arguments(A "OTTIMIZZATI" "NAME" "DEPS;SOURCES" ${ARGN})
  file(GLOB _all CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp")
  set(_unit)
  set(_peer)
  set(_ui)
  foreach(f IN LISTS _all)
    if(f MATCHES "_peer_test\\.cpp$")
      list(APPEND _peer ${f})
    elseif(f MATCHES "_ui_test\\.cpp$")
      list(APPEND _ui ${f})
    else()
      list(APPEND _unit ${f})
    endif()
  endforeach()
  foreach(kind unit peer ui)
    if(NOT _${kind})
      continue()
    endif()
    set(exe test_${A_NAME}_${kind})
    add_executable(${exe} ${_${kind}} ${A_SOURCES})
    target_include_directories(${exe} PRIVATE "${PROJECT_SOURCE_DIR}")
    # The time zone, the locale and the source folder are pinned by the tests' own main
    # (tests/support/VelTestMain.cpp): discovered tests cannot carry a list-valued ENVIRONMENT.
    target_link_libraries(${exe} PRIVATE ${A_DEPS} vel_test_main vel_test_support GTest::gtest GTest::gmock)
    if(A_OTTIMIZZATI)
      # The tests' shared header is compiled at their own level, which such a program does not use.
      target_compile_options(${exe} PRIVATE ${VEL_WARNINGS} ${VEL_TEST_OPT_OTTIMIZZATI})
    else()
      target_compile_options(${exe} PRIVATE ${VEL_WARNINGS} ${VEL_TEST_OPT})
      vel_pch(${exe} test)
    endif()
    vel_avvio_rapido(${exe})
    # One CTest test per test suite, listed when ctest starts (cmake/VelSuiteTest.cmake).
    set(_inc "${CMAKE_CURRENT_BINARY_DIR}/${exe}_suite.cmake")
    file(GENERATE OUTPUT "${_inc}" CONTENT
      "set(EXE \"$<TARGET_FILE:${exe}>\")\nset(PREFIX \"${A_NAME}.\")\nset(LABEL \"${kind}\")\nset(DIR \"${CMAKE_CURRENT_BINARY_DIR}\")\ninclude(\"${PROJECT_SOURCE_DIR}/cmake/VelSuiteTest.cmake\")\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_inc}")
  endforeach()
endfunction()

# vel_fuzz(NAME target SOURCES file... DEPS lib...)
# A libFuzzer target with its dictionary tests/fuzz/corpus/<target>.dict and its committed corpus
# tests/fuzz/corpus/<target>/. With VELASTRO_FUZZ (clang) it is a real fuzzer, and its CTest test
# "fuzz.<target>" runs it for VELASTRO_FUZZ_SECONDI with the dictionary, writing what it finds to a
# folder of the build (the committed corpus is only read). Otherwise it is linked with a driver that
# replays the committed corpus and checks the dictionary, as a CTest test labelled "fuzz".
function(vel_fuzz)
  cmake_parse_arguments(A "" "NAME" "DEPS;SOURCES" ${ARGN})
  set(exe fuzz_${A_NAME})
  set(corpus "${PROJECT_SOURCE_DIR}/tests/fuzz/corpus/${A_NAME}")
  set(dizionario "${PROJECT_SOURCE_DIR}/tests/fuzz/corpus/${A_NAME}.dict")
  if(VELASTRO_FUZZ)
    if(NOT EXISTS "${dizionario}")
      message(FATAL_ERROR "fuzz target ${A_NAME} has no dictionary ${dizionario}")
    endif()
    add_executable(${exe} ${A_SOURCES})
    target_link_options(${exe} PRIVATE -fsanitize=fuzzer)
    add_dependencies(fuzz_tutti ${exe})
  else()
    if(NOT EXISTS "${dizionario}")
      message(AUTHOR_WARNING "fuzz target ${A_NAME} has no dictionary ${dizionario}")
    endif()
    add_executable(${exe} ${A_SOURCES})
    # The replay driver is compiled once for every target (tests/CMakeLists.txt).
    target_link_libraries(${exe} PRIVATE vel_fuzz_replay)
  endif()
  target_include_directories(${exe} PRIVATE "${PROJECT_SOURCE_DIR}")
  target_link_libraries(${exe} PRIVATE ${A_DEPS})
  if(VELASTRO_FUZZ)
    target_compile_options(${exe} PRIVATE ${VEL_WARNINGS})
    vel_pch(${exe} lib)
  else()
    # The replay's own code (the target's few lines and the driver) compiles without optimisation in
    # the sanitised build; the parsers it drives are in the libraries.
    target_compile_options(${exe} PRIVATE ${VEL_WARNINGS} ${VEL_REPLAY_OPT})
    vel_pch(${exe} replay)
  endif()
  if(NOT VELASTRO_FUZZ)
    vel_avvio_rapido(${exe})
  endif()
  if(VELASTRO_FUZZ)
    set(trovati "${PROJECT_BINARY_DIR}/fuzz-corpus/${A_NAME}")
    file(MAKE_DIRECTORY "${trovati}")
    add_test(NAME fuzz.${A_NAME}
      COMMAND ${exe} "-dict=${dizionario}" "-max_total_time=${VELASTRO_FUZZ_SECONDI}" -print_final_stats=1
              "-seed=${VELASTRO_FUZZ_SEME}" "-runs=${VELASTRO_FUZZ_PROVE}" -timeout=10 -rss_limit_mb=2048 "${trovati}" "${corpus}")
  else()
    # The replay also reads the dictionary by libFuzzer's rules: one it would refuse fails here.
    set(_dict)
    if(EXISTS "${dizionario}")
      set(_dict "-dict=${dizionario}")
    endif()
    add_test(NAME fuzz.${A_NAME} COMMAND ${exe} ${_dict} "${corpus}")
  endif()
  set_tests_properties(fuzz.${A_NAME} PROPERTIES LABELS fuzz ENVIRONMENT "${VEL_TEST_ENV}")
endfunction()

# The benchmarks (measured in a release build) and the screenshot tools (run by hand) are programs
# that no test runs. A build that only checks the tree (CI) can compile their sources for errors
# without generating code or linking them (VELASTRO_STRUMENTI_PROGRAMMI=OFF): the same headers,
# templates and warnings, at a quarter (a benchmark) to a third (a screenshot tool) less of the
# compiler's time, without a link of every library for each program, and with no program written
# (6 GB of a sanitised build without line tables). What only the linker would find (a function
# declared and never defined) is left to the builds that make the programs.
option(VELASTRO_STRUMENTI_PROGRAMMI
       "Link the benchmark and screenshot programs (OFF: their sources are only checked by the compiler)" ON)

# vel_strumento(target source...): a program no test runs (a benchmark, a screenshot tool); with
# VELASTRO_STRUMENTI_PROGRAMMI off, a target whose sources are only checked by the compiler.
function(vel_strumento target)
  if(VELASTRO_STRUMENTI_PROGRAMMI)
    add_executable(${target} ${ARGN})
  else()
    # Nothing to link. GCC and clang write no object with -fsyntax-only (the dependency file, yes):
    # the launcher leaves an empty one in its place.
    add_library(${target} OBJECT ${ARGN})
    target_compile_options(${target} PRIVATE -fsyntax-only)
    set_target_properties(${target} PROPERTIES
      CXX_COMPILER_LAUNCHER "sh;${CMAKE_CURRENT_FUNCTION_LIST_DIR}/VelSoloControllo.sh")
  endif()
endfunction()

# vel_bench(NAME name SOURCES file... DEPS lib...): a benchmark program; built, never run by CI.
function(vel_bench)
  cmake_parse_arguments(A "" "NAME" "DEPS;SOURCES" ${ARGN})
  vel_strumento(bench_${A_NAME} ${A_SOURCES})
  target_compile_options(bench_${A_NAME} PRIVATE ${VEL_WARNINGS} ${VEL_BENCH_OPT})
  target_include_directories(bench_${A_NAME} PRIVATE "${PROJECT_SOURCE_DIR}")
  target_link_libraries(bench_${A_NAME} PRIVATE ${A_DEPS} benchmark::benchmark)
  vel_pch(bench_${A_NAME} bench)
  vel_ordine_dipendenza(bench_${A_NAME})
endfunction()

# vel_incorpora(OUTPUT file.cpp ARRAY name COUNT name FILES file... [COMMENT text])
# Generates a source that holds the files' bytes as a VelRisorsaIncorporata array (see
# cmake/VelIncorpora.cmake), rebuilt when a file changes.
function(vel_incorpora)
  cmake_parse_arguments(A "" "OUTPUT;ARRAY;COUNT;COMMENT" "FILES" ${ARGN})
  string(REPLACE ";" "|" _arg "${A_FILES}")
  add_custom_command(
    OUTPUT "${A_OUTPUT}"
    COMMAND "${CMAKE_COMMAND}" "-DOUTPUT=${A_OUTPUT}" "-DINPUTS=${_arg}" "-DARRAY=${A_ARRAY}" "-DCOUNT=${A_COUNT}"
            -P "${PROJECT_SOURCE_DIR}/cmake/VelIncorpora.cmake"
    DEPENDS ${A_FILES} "${PROJECT_SOURCE_DIR}/cmake/VelIncorpora.cmake"
    COMMENT "${A_COMMENT}"
    VERBATIM)
endfunction()
