# Read by ctest before it runs anything: registers one test per GoogleTest suite of a test program, run as
# `program --gtest_filter=Suite.*`. A process per case cost more than most cases (a sanitized engine test
# program takes over half a second to start), and a suite's cases share their fixtures anyway. A `long`
# program's suites have a cost, which makes ctest start them first also on a first run that has no timings of
# its own yet, and more time before they are stopped: they then share the cores with the rest.
#
# The suites listed after `long`, if any, run a second time as <suite>-avx2 on the AVX2 kernels (PARLO_KERNELS=avx2)
# where the processor has AVX-512, read here, on the machine that runs the tests.
function(parlo_add_gtest_suites program executable labels environment long)
  set(kernel_suites ${ARGN})
  if(NOT EXISTS "${executable}")
    add_test("${program}_NOT_BUILT" "${executable}")
    return()
  endif()
  # The suites change only when the program is rebuilt, so their listing is kept beside it: listing every
  # sanitized program again took longer than a run of one area's tests.
  set(kept "${executable}.suites")
  if(EXISTS "${kept}" AND NOT "${executable}" IS_NEWER_THAN "${kept}")
    file(READ "${kept}" listing)
  else()
    execute_process(COMMAND "${executable}" --gtest_list_tests
      OUTPUT_VARIABLE listing RESULT_VARIABLE status TIMEOUT 120)
    if(NOT status EQUAL 0)
      # Fails in the run with the program's own message.
      add_test("${program}_LIST_TESTS" "${executable}" --gtest_list_tests)
      return()
    endif()
    # Written whole, then renamed: a ctest started beside this one reads the old listing or the new.
    string(RANDOM LENGTH 8 tag)
    file(WRITE "${kept}.${tag}" "${listing}")
    file(RENAME "${kept}.${tag}" "${kept}")
  endif()
  # Parameter descriptions in the listing may hold list separators or brackets; suite names never do.
  string(REPLACE ";" "" listing "${listing}")
  string(REPLACE "[" "" listing "${listing}")
  string(REPLACE "]" "" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(suites "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
      add_test("${CMAKE_MATCH_1}" "${executable}" "--gtest_filter=${CMAKE_MATCH_1}.*")
      list(APPEND suites "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  if(suites)
    set(cost 0)
    set(timeout 600)
    if(long)
      set(cost 1000)
      set(timeout 1800)
    endif()
    set_tests_properties(${suites} PROPERTIES LABELS "${labels}" TIMEOUT ${timeout} ENVIRONMENT "${environment}"
                                              COST ${cost})
  endif()
  set(wide OFF)
  if(kernel_suites AND EXISTS /proc/cpuinfo)
    file(STRINGS /proc/cpuinfo flags REGEX "^flags" LIMIT_COUNT 1)
    if(flags MATCHES "[ \t]avx512f([ \t]|$)")
      set(wide ON)
    endif()
  endif()
  foreach(suite IN LISTS kernel_suites)
    list(FIND suites "${suite}" found)
    if(wide AND found GREATER -1)
      add_test("${suite}-avx2" "${executable}" "--gtest_filter=${suite}.*")
      set_tests_properties("${suite}-avx2" PROPERTIES LABELS "${labels}" TIMEOUT ${timeout} COST ${cost}
                                                      ENVIRONMENT "${environment};PARLO_KERNELS=avx2")
    endif()
  endforeach()
endfunction()
