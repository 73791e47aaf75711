# cmake/GTestSuites.cmake registers a test per suite a program lists, and lists a program again only once it has
# changed: a stand-in program counts its runs.
#   cmake -DSCRATCH=<folder, emptied first> -P suite-listing-check.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../../../cmake/GTestSuites.cmake)
file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH})

# What ctest would register, without ctest.
function(add_test name)
  set_property(GLOBAL APPEND PROPERTY registered ${name})
endfunction()
function(set_tests_properties)
endfunction()

set(program ${SCRATCH}/program)
file(WRITE ${program} "#!/bin/sh\necho run >> ${SCRATCH}/runs\ncat ${SCRATCH}/listing\n")
file(CHMOD ${program} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

# register LISTING RUNS SUITES: the program lists LISTING; registering its suites then runs it RUNS times in all
# and registers SUITES.
# KERNEL_SUITES, when given, are the suites to run again on the AVX2 kernels.
function(register listing runs suites)
  file(WRITE ${SCRATCH}/listing "${listing}")
  set_property(GLOBAL PROPERTY registered "")
  parlo_add_gtest_suites(program ${program} "area" "" OFF ${ARGN})
  get_property(registered GLOBAL PROPERTY registered)
  file(STRINGS ${SCRATCH}/runs counted)
  list(LENGTH counted counted)
  if(NOT registered STREQUAL suites OR NOT counted EQUAL runs)
    message(FATAL_ERROR
            "registered '${registered}' after ${counted} runs of the program, not '${suites}' after ${runs}")
  endif()
endfunction()

# Made a minute ago: its listing, kept now, is newer.
execute_process(COMMAND touch -d "1 minute ago" ${program} COMMAND_ERROR_IS_FATAL ANY)
register("Running main() from gtest_main.cc\nFirst.\n  a\nSecond/Param.\n  b/0  # GetParam() = [1]\n" 1
         "First;Second/Param")
# Unchanged: the kept listing, even where the program would now list other suites.
register("Third.\n  c\n" 1 "First;Second/Param")
# Rebuilt: listed again.
execute_process(COMMAND touch -d "1 minute" ${program} COMMAND_ERROR_IS_FATAL ANY)
register("Third.\n  c\n" 2 "Third")
# Suites of both kernel paths (the program, newer than its listing, is listed again): a second test each where
# the processor has AVX-512, none for a suite the program does not list.
file(STRINGS /proc/cpuinfo flags REGEX "^flags" LIMIT_COUNT 1)
if(flags MATCHES "[ \t]avx512f([ \t]|$)")
  register("Third.\n  c\n" 3 "Third;Third-avx2" Third Fourth)
else()
  register("Third.\n  c\n" 3 "Third" Third Fourth)
endif()
message(STATUS "the suites were listed once per change of the program")
