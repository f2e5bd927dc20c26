cmake_minimum_required(VERSION 3.21)
# Run after every link of the unit test binary: reads the binary's own list of
# tests (--gtest_list_tests) and writes the ctest entries, one for each test
# suite, so that what ctest runs is exactly what the binary holds. Each suite
# is a process of its own; under a sanitizer its work at exit (ThreadSanitizer
# waits a second there) is paid once a suite, not once a case.
#
# -D exe=BINARY -D out=FILE -D timing_suites=A;B (suites that time the layer's
# waits: labelled "measured" and run one at a time).
file(REMOVE "${out}")
execute_process(COMMAND "${exe}" --gtest_list_tests
                RESULT_VARIABLE status OUTPUT_VARIABLE listing ERROR_VARIABLE errors TIMEOUT 60)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${exe} --gtest_list_tests failed (${status}):\n${listing}${errors}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(suites)
foreach(line IN LISTS lines)
  # A suite is a line that does not start with a blank: "Suite." or, for a
  # parameterised or typed one, "Prefix/Suite." and "Suite/0.  # TypeParam = ...".
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    list(APPEND suites "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(REMOVE_DUPLICATES suites)
if(NOT suites)
  message(FATAL_ERROR "${exe} lists no test suite:\n${listing}")
endif()
set(text "# Written by register_suites.cmake from ${exe} --gtest_list_tests\n")
foreach(suite IN LISTS suites)
  set(labels "unit")
  set(serial "")
  string(REPLACE "/" ";" parts "${suite}")
  foreach(part IN LISTS parts)
    if(part IN_LIST timing_suites)
      set(labels "unit;measured")
      set(serial " RUN_SERIAL ON")
    endif()
  endforeach()
  string(APPEND text "add_test([=[unit_${suite}]=] \"${exe}\" [=[--gtest_filter=${suite}.*]=])\n"
                     "set_tests_properties([=[unit_${suite}]=] PROPERTIES LABELS \"${labels}\" TIMEOUT 120${serial})\n")
endforeach()
file(WRITE "${out}" "${text}")
