# Read by CTest, after the tests that gtest_discover_tests wrote: the names of the tests in such a
# file. A test name may hold square brackets and semicolons, which CMake lists treat specially, so
# the names come back with them replaced; qh_decode_test_name puts them back for one name.

function(qh_discovered_tests tests_file out_var)
  set(names "")
  if(EXISTS "${tests_file}")
    file(READ "${tests_file}" content)
    string(REPLACE "[" "<qh-osb>" content "${content}")
    string(REPLACE "]" "<qh-csb>" content "${content}")
    string(REPLACE ";" "<qh-semi>" content "${content}")
    string(REPLACE "\n" ";" lines "${content}")
    foreach(line IN LISTS lines)
      # add_test(<open guard>NAME<close guard>  COMMAND...); the guard never occurs in the name.
      if(line MATCHES "^add_test\\(<qh-osb>(=*)<qh-osb>")
        set(open "add_test(<qh-osb>${CMAKE_MATCH_1}<qh-osb>")
        string(LENGTH "${open}" start)
        string(FIND "${line}" "<qh-csb>${CMAKE_MATCH_1}<qh-csb>  " end)
        if(end GREATER start)
          math(EXPR length "${end} - ${start}")
          string(SUBSTRING "${line}" ${start} ${length} name)
          list(APPEND names "${name}")
        endif()
      endif()
    endforeach()
  endif()
  set(${out_var} "${names}" PARENT_SCOPE)
endfunction()

macro(qh_decode_test_name var)
  string(REPLACE "<qh-osb>" "[" ${var} "${${var}}")
  string(REPLACE "<qh-csb>" "]" ${var} "${${var}}")
  string(REPLACE "<qh-semi>" ";" ${var} "${${var}}")
endmacro()
