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

# Tests built with ThreadSanitizer read the project's suppressions for uninstrumented libraries.
set(QH_TEST_SANITIZER_PROPERTIES)
if(QH_TSAN)
  set(QH_TEST_SANITIZER_PROPERTIES
    ENVIRONMENT_MODIFICATION "TSAN_OPTIONS=string_append:suppressions=${PROJECT_SOURCE_DIR}/tests/support/tsan.supp ")
endif()

# qh_test(<target> SOURCES ... DEPS ... [LABELS ...] [PROPERTIES ...] [LAUNCHER program])
# One GoogleTest executable; every test case becomes a CTest test carrying the labels. A launcher
# runs each test process (and not the listing of test names) inside an environment it sets up.
function(qh_test target)
  cmake_parse_arguments(ARG "" "LAUNCHER" "SOURCES;DEPS;LABELS;PROPERTIES" ${ARGN})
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
  gtest_discover_tests(${target}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${labels}" ${QH_TEST_SANITIZER_PROPERTIES} ${ARG_PROPERTIES})
endfunction()
