# Helpers that give every target of ours the same warnings and layout.

set(BREVANTO_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
    -Wcast-align -Woverloaded-virtual -Werror
    # GCC 12 reports std::string copies as overlapping at -O3 (a known false positive).
    $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>)

# brevanto_library(name SOURCES ... DEPS ...): a static core library of one folder.
function(brevanto_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  add_library(brevanto::${name} ALIAS ${name})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${BREVANTO_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# brevanto_test(name LABEL label SOURCES ... DEPS ...): one GoogleTest executable, discovered by CTest.
function(brevanto_test name)
  cmake_parse_arguments(ARG "" "LABEL" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${BREVANTO_WARNINGS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE TEST_DATA_DIR="${CMAKE_SOURCE_DIR}/tests/data"
                                             SOURCE_ROOT_DIR="${CMAKE_SOURCE_DIR}")
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  # Suites named "...Role" are the other process of a multi-process test: the test binary starts
  # itself in that role, so CTest does not list them on their own.
  if(CMAKE_CROSSCOMPILING)
    # Listing the tests would run the program at build time: one CTest entry per program, run
    # through CMAKE_CROSSCOMPILING_EMULATOR (Wine).
    add_test(NAME ${ARG_LABEL}.${name} COMMAND ${name} --gtest_filter=-*Role.*)
    set_tests_properties(${ARG_LABEL}.${name} PROPERTIES LABELS ${ARG_LABEL})
    return()
  endif()
  gtest_discover_tests(${name} TEST_PREFIX "${ARG_LABEL}.${name}." PROPERTIES LABELS ${ARG_LABEL}
                       DISCOVERY_TIMEOUT 60 TEST_FILTER "-*Role.*")
endfunction()
