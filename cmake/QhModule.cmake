# Shared compile settings for the project's own targets.
function(qh_target_options target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror)
  # GCC 12 reports std::string concatenation inlined at -O2 and above as overlapping (GCC bug 105329).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
  if(QH_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
  if(QH_TSAN)
    target_compile_options(${target} PRIVATE -fsanitize=thread -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=thread)
  endif()
endfunction()

# qh_module(<target> SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
# A static library whose headers are included as "<Folder>/<File>.h" from src/.
function(qh_module target)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  qh_target_options(${target})
endfunction()

# Sanitizer builds give every test the project's suppression files: ThreadSanitizer's for
# uninstrumented libraries, LeakSanitizer's for leaks inside system libraries.
set(QH_TEST_SANITIZER_PROPERTIES)
if(QH_TSAN)
  list(APPEND QH_TEST_SANITIZER_PROPERTIES
    ENVIRONMENT_MODIFICATION "TSAN_OPTIONS=string_append: suppressions=${PROJECT_SOURCE_DIR}/tests/support/tsan.supp")
endif()
if(QH_SANITIZE)
  list(APPEND QH_TEST_SANITIZER_PROPERTIES
    ENVIRONMENT_MODIFICATION "LSAN_OPTIONS=string_append: suppressions=${PROJECT_SOURCE_DIR}/tests/support/lsan.supp")
endif()

# Test properties whose value is a list; every other one takes the last value given.
set(QH_TEST_LIST_PROPERTIES
  DEPENDS ENVIRONMENT ENVIRONMENT_MODIFICATION FIXTURES_CLEANUP FIXTURES_REQUIRED FIXTURES_SETUP LABELS
  REQUIRED_FILES RESOURCE_LOCK)
set(QH_TEST_SINGLE_PROPERTIES
  COST DISABLED PROCESSORS RUN_SERIAL SKIP_RETURN_CODE TIMEOUT WILL_FAIL)

# How long one test case may run, in seconds, by label, before CTest stops it: a stuck call fails
# its test instead of holding up the whole run. Each is well above the slowest case of its family,
# with room for a loaded machine, and above every wait a test bounds itself. A sanitizer build runs
# several times slower (ThreadSanitizer most: a 32 MiB answer takes 36 s where it takes 2 s), so its
# timeouts are scaled, a test's own TIMEOUT too.
set(QH_TEST_TIMEOUTS unit=60 sqlite=60 keyring=60 gmail=60 dovecot=120 cloud=60)
if(QH_TSAN)
  set(QH_TEST_TIMEOUT_SCALE 4)
elseif(QH_SANITIZE)
  set(QH_TEST_TIMEOUT_SCALE 2)
else()
  set(QH_TEST_TIMEOUT_SCALE 1)
endif()

# qh_test_timeout(<out-var> <label>...): the longest timeout of the labels, scaled for the build;
# an error for labels without one.
function(qh_test_timeout out)
  set(longest "")
  foreach(label IN LISTS ARGN)
    foreach(entry IN LISTS QH_TEST_TIMEOUTS)
      if(entry MATCHES "^(.+)=([0-9]+)$" AND CMAKE_MATCH_1 STREQUAL label)
        if(longest STREQUAL "" OR CMAKE_MATCH_2 GREATER longest)
          set(longest ${CMAKE_MATCH_2})
        endif()
      endif()
    endforeach()
  endforeach()
  if(longest STREQUAL "")
    message(FATAL_ERROR "no test timeout for label(s) '${ARGN}' (known: ${QH_TEST_TIMEOUTS})")
  endif()
  math(EXPR longest "${longest} * ${QH_TEST_TIMEOUT_SCALE}")
  set(${out} ${longest} PARENT_SCOPE)
endfunction()

# qh_locale_tests(<name> <target> <gtest-filter> <label>): the filtered tests of a program run again
# as whole processes under the C locale and under a UTF-8 one, for what must read the same whatever
# the user's locale.
function(qh_locale_tests name target filter label)
  qh_test_timeout(timeout ${label})
  foreach(locale C C.UTF-8)
    add_test(NAME ${name}_LC_ALL_${locale} COMMAND ${target} --gtest_filter=${filter})
    set_tests_properties(${name}_LC_ALL_${locale} PROPERTIES
      ENVIRONMENT LC_ALL=${locale} LABELS ${label} TIMEOUT ${timeout} ${QH_TEST_SANITIZER_PROPERTIES})
  endforeach()
endfunction()

# The desktop fonts that tests of windows run under, each in a run of its own: the sans-serif of a
# desktop decides every size a window takes, and a desktop may have either. Each run's fonts are
# chosen by a private fontconfig file. Noto's text fonts are hidden from the runs of another font (a
# desktop without them); the colour emoji font stays in every run.
set(QH_DESKTOP_FONTS "DejaVu Sans" "Noto Sans")
set(QH_DESKTOP_FONT_HIDDEN_DejaVuSans "*/truetype/noto/*")

# qh_desktop_font(<font> <tag-var> <config-var>): the name part of the font's runs and the private
# fontconfig file that makes it the desktop's sans-serif.
function(qh_desktop_font font tag_var config_var)
  string(REPLACE " " "" tag "${font}")
  set(config "${CMAKE_BINARY_DIR}/tests/fonts/${tag}.conf")
  set(hidden "")
  foreach(glob IN LISTS QH_DESKTOP_FONT_HIDDEN_${tag})
    string(APPEND hidden "      <glob>${glob}</glob>\n")
  endforeach()
  if(hidden)
    string(CONCAT hidden "  <selectfont>\n    <rejectfont>\n${hidden}    </rejectfont>\n"
                         "    <acceptfont><glob>*/NotoColorEmoji.ttf</glob></acceptfont>\n  </selectfont>\n")
  endif()
  # The preference comes before the system's rules: each inserts its families before the generic
  # name, after those inserted earlier.
  file(CONFIGURE OUTPUT "${config}" @ONLY CONTENT
"<?xml version=\"1.0\"?>
<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">
<fontconfig>
  <alias binding=\"strong\">
    <family>sans-serif</family>
    <prefer><family>@font@</family></prefer>
  </alias>
  <include ignore_missing=\"no\">/etc/fonts/fonts.conf</include>
@hidden@</fontconfig>
")
  set(${tag_var} ${tag} PARENT_SCOPE)
  set(${config_var} ${config} PARENT_SCOPE)
endfunction()

# qh_test(<target> SOURCES ... DEPS ... [LABELS ...] [PROPERTIES name values... ...] [LAUNCHER program]
#         [TEST_PREFIX text])
# One GoogleTest executable; every test case becomes a CTest test carrying the labels and the
# properties. A property may be named more than once (a shared set and the test's own): list
# properties gather every value, the others keep the last. Without a TIMEOUT, the labels' one
# applies. A launcher runs each test process (and not the listing of test names) inside an
# environment it sets up. A prefix keeps apart the names of tests that another program runs too.
# A test that runs on a Qt platform (it names QT_QPA_PLATFORM) runs once for each desktop font, its
# name led by the font's.
function(qh_test target)
  cmake_parse_arguments(ARG "" "LAUNCHER;TEST_PREFIX" "SOURCES;DEPS;LABELS;PROPERTIES" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} qh_test_common GTest::gtest GTest::gmock GTest::gtest_main)
  qh_target_options(${target})
  if(ARG_LAUNCHER)
    set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR ${ARG_LAUNCHER})
  endif()
  set(labels unit)
  if(ARG_LABELS)
    set(labels ${ARG_LABELS})
  endif()

  cmake_parse_arguments(PROP "" "" "${QH_TEST_LIST_PROPERTIES};${QH_TEST_SINGLE_PROPERTIES}"
    ${QH_TEST_SANITIZER_PROPERTIES} ${ARG_PROPERTIES})
  if(PROP_UNPARSED_ARGUMENTS OR PROP_KEYWORDS_MISSING_VALUES)
    message(FATAL_ERROR "qh_test(${target}): unknown test property or missing value in "
      "'${ARG_PROPERTIES}' (known: ${QH_TEST_LIST_PROPERTIES};${QH_TEST_SINGLE_PROPERTIES})")
  endif()
  set(PROP_LABELS ${labels} ${PROP_LABELS})
  if(DEFINED PROP_TIMEOUT)
    list(GET PROP_TIMEOUT -1 PROP_TIMEOUT)
    math(EXPR PROP_TIMEOUT "${PROP_TIMEOUT} * ${QH_TEST_TIMEOUT_SCALE}")
  else()
    qh_test_timeout(PROP_TIMEOUT ${PROP_LABELS})
  endif()

  set(runs "")
  if("${PROP_ENVIRONMENT};${PROP_ENVIRONMENT_MODIFICATION}" MATCHES "QT_QPA_PLATFORM=")
    set(runs ${QH_DESKTOP_FONTS})
  endif()
  if(NOT runs)
    qh_discovered_test_properties(${target} "${ARG_TEST_PREFIX}")
    return()
  endif()
  set(environment ${PROP_ENVIRONMENT})
  foreach(font IN LISTS runs)
    qh_desktop_font("${font}" tag config)
    set(PROP_ENVIRONMENT ${environment} "FONTCONFIG_FILE=${config}" "QH_DESKTOP_FONT=${font}")
    qh_discovered_test_properties(${target} "${tag}.${ARG_TEST_PREFIX}")
  endforeach()
endfunction()

# Discovers the tests of qh_test's program under the prefix and gives them the PROP_ values of the
# caller.
macro(qh_discovered_test_properties target prefix)
  # gtest_discover_tests flattens list values into the property list, so that a second label
  # would be read as a property name, and its list of test names leaves out names with square
  # brackets. The properties are set instead by a script that CTest reads after the discovered
  # tests, on the names it finds in their file.
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 TEST_PREFIX "${prefix}")
  get_property(counter TARGET ${target} PROPERTY CTEST_DISCOVERED_TEST_COUNTER)
  set(settings "")
  foreach(name IN LISTS QH_TEST_LIST_PROPERTIES QH_TEST_SINGLE_PROPERTIES)
    if(NOT DEFINED PROP_${name})
      continue()
    endif()
    set(value "${PROP_${name}}")
    if(name IN_LIST QH_TEST_SINGLE_PROPERTIES)
      list(GET value -1 value)
    endif()
    string(APPEND settings " ${name} [==[${value}]==]")
  endforeach()
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${target}_properties_${counter}.cmake")
  file(WRITE "${script}"
    "include([==[${PROJECT_SOURCE_DIR}/cmake/QhDiscoveredTests.cmake]==])\n"
    "qh_discovered_tests([==[${CMAKE_CURRENT_BINARY_DIR}/${target}[${counter}]_tests.cmake]==] qh_names)\n"
    "foreach(qh_name IN LISTS qh_names)\n"
    "  qh_decode_test_name(qh_name)\n"
    "  set_tests_properties(\"\${qh_name}\" PROPERTIES${settings})\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endmacro()
