# Read by ctest before it runs (a TEST_INCLUDE_FILES script): lists the test suites of one GoogleTest
# program and adds one test per suite, which runs that suite's tests in one process. A suite's tests
# share what their fixture starts once (a server on loopback, a temporary profile), and a program is
# not started again for every single test.
#
# Variables: EXE (the program), PREFIX (test name prefix), LABEL, DIR (working directory).
if(NOT EXISTS "${EXE}")
  add_test("${PREFIX}NON_COSTRUITO" "${EXE}")
  return()
endif()
execute_process(COMMAND "${EXE}" --gtest_list_tests
  WORKING_DIRECTORY "${DIR}"
  OUTPUT_VARIABLE _elenco ERROR_VARIABLE _errori RESULT_VARIABLE _rc TIMEOUT 120)
if(NOT _rc EQUAL 0)
  # The listing failed: one test that runs the program, so the failure shows.
  add_test("${PREFIX}ELENCO_NON_RIUSCITO" "${EXE}" --gtest_list_tests)
  set_tests_properties("${PREFIX}ELENCO_NON_RIUSCITO" PROPERTIES LABELS "${LABEL}")
  return()
endif()
string(REPLACE "\n" ";" _righe "${_elenco}")
foreach(_riga IN LISTS _righe)
  # Suite lines start at column 0 and end with "." (a type parameter may follow after "#").
  if(_riga MATCHES "^([^ #][^ ]*)\\.( *#.*)?$")
    set(_suite "${CMAKE_MATCH_1}")
    if(_suite MATCHES "^DISABLED_")
      continue()
    endif()
    add_test("${PREFIX}${_suite}" "${EXE}" "--gtest_filter=${_suite}.*")
    set_tests_properties("${PREFIX}${_suite}" PROPERTIES LABELS "${LABEL}" WORKING_DIRECTORY "${DIR}")
  endif()
endforeach()
