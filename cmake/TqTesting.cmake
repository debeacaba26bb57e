# tq_add_test(NAME SOURCES src... [LIBS lib...] [TIMEOUT s] [LABELS l...] [SHARDS n] [RESOURCE_LOCK r...]
#             [WINDOWLESS] [COST s])
# One GoogleTest executable, run by ctest through wine (the toolchain's crossing emulator). A source
# shared with tq_share_test_source comes as the object compiled once.
# Tests are plain add_test entries: nothing runs under wine at build time. Each test runs in a working
# folder of its own under <build>/testwork/NAME and finds the source tree through TQ_SOURCE_DIR and its
# folder through TQ_WORK_DIR (both as Unix paths; tests/support converts them). RESOURCE_LOCK names what
# the program's tests share with other programs run at the same time (the clipboard of the one X
# display): ctest runs no two programs that name the same resource at once. COST gives the seconds a
# long program (each of its shards) takes, roughly: ctest starts the costliest first, and keeps to a
# given COST over the times it measures itself (which a new build folder does not have anyway).
#
# The display's active window and its mouse and keyboard are shared by every program. A program that
# drives them, or needs the one active window for its modal loops, runs alone among those that make
# windows (tq_run_alone). One that never activates or shows a window is WINDOWLESS (so is every program
# of a folder that sets TQ_TESTS_WINDOWLESS): it runs beside any other, and an activation on its main
# thread, a window it makes shown on the desktop, or a window of its own left shown after a test fails
# it (tests/support/testmain.cpp). The rest share the display with each other.
# ctest keeps these rules through the resource "desktop": scripts/run-tests.sh passes the file that
# declares it and sets TQ_DESKTOP_RESOURCES. A ctest run without them runs each program that must run
# alone with no other program at all (tq_desktop_rules_without_resources).
set(TQ_DESKTOP_SLOTS 64)
file(WRITE "${CMAKE_BINARY_DIR}/ctest-resources.json"
     "{\"version\": {\"major\": 1, \"minor\": 0},\n \"local\": [{\"desktop\": [{\"id\": \"display\", \"slots\": ${TQ_DESKTOP_SLOTS}}]}]}\n")

function(tq_add_test name)
  cmake_parse_arguments(A "WINDOWLESS" "TIMEOUT;SHARDS;COST" "SOURCES;LIBS;LABELS;RESOURCE_LOCK" ${ARGN})
  if(TQ_TESTS_WINDOWLESS)
    set(A_WINDOWLESS TRUE)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set(sources "")
  set(shared "")
  foreach(source ${A_SOURCES})
    get_filename_component(path "${source}" ABSOLUTE)
    get_property(lib GLOBAL PROPERTY "TQ_SHARED_TEST_SOURCE:${path}")
    if(lib)
      list(APPEND shared ${lib})
    else()
      list(APPEND sources "${source}")
    endif()
  endforeach()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${shared} ${A_LIBS} tq_testsupport GTest::gmock GTest::gtest)
  _tq_test_build_speed(${name})
  if(NOT A_SHARDS OR A_SHARDS LESS 2)
    _tq_register_test(${name} ${name} "" "${A_TIMEOUT}" "${A_LABELS}" "${A_RESOURCE_LOCK}" "${A_WINDOWLESS}"
                      "${A_COST}")
    return()
  endif()
  # A long program runs as SHARDS tests side by side, each taking every SHARDS-th of its test cases
  # (GoogleTest's own sharding), each in a working folder of its own.
  math(EXPR last "${A_SHARDS} - 1")
  foreach(i RANGE ${last})
    math(EXPR n "${i} + 1")
    _tq_register_test(${name}_${n} ${name} "GTEST_TOTAL_SHARDS=${A_SHARDS};GTEST_SHARD_INDEX=${i}" "${A_TIMEOUT}"
                      "${A_LABELS}" "${A_RESOURCE_LOCK}" "${A_WINDOWLESS}" "${A_COST}")
  endforeach()
endfunction()

# tq_share_test_source(LIB SOURCE LIBS lib...): a helper source that many test programs list among their
# SOURCES is compiled once, as the object library LIB, and its object is linked into each program that
# lists it: compiled anew for every program, it would cost a compile per program in each build.
function(tq_share_test_source lib source)
  cmake_parse_arguments(A "" "" "LIBS" ${ARGN})
  get_filename_component(path "${source}" ABSOLUTE)
  add_library(${lib} OBJECT "${path}")
  target_link_libraries(${lib} PUBLIC ${A_LIBS} tq_testsupport GTest::gmock GTest::gtest)
  _tq_test_build_speed(${lib})
  set_property(GLOBAL PROPERTY "TQ_SHARED_TEST_SOURCE:${path}" ${lib})
endfunction()

# The precompiled header of tests/CMakeLists.txt, where it is defined: it saves about a quarter of a
# large test source's compile, most of which is spent parsing the same headers.
function(_tq_test_build_speed target)
  if(TARGET tq_test_pch)
    target_precompile_headers(${target} REUSE_FROM tq_test_pch)
  endif()
endfunction()

# tq_run_alone(TEST...): tests that run with no other program that makes windows (see above). They are
# started first (COST), while the programs that may run beside them are still there to fill the other
# slots.
function(tq_run_alone)
  foreach(test ${ARGN})
    get_test_property(${test} ENVIRONMENT env)
    list(REMOVE_ITEM env "TQ_WINDOWLESS=1")
    list(APPEND env "TQ_RUN_ALONE=1")  # it parks the pointer away from other programs' windows (testmain)
    set_tests_properties(${test} PROPERTIES ENVIRONMENT "${env}" RESOURCE_GROUPS "desktop:${TQ_DESKTOP_SLOTS}" COST 1000)
    set_property(GLOBAL APPEND PROPERTY TQ_ALONE_TESTS ${test})
  endforeach()
endfunction()

# Called once every test is defined: a ctest run without the resource file runs the tests that must run
# alone as RUN_SERIAL (no other test beside them). ctest reads the script written here after the test
# folders' own, so it can set their tests' properties.
function(tq_desktop_rules_without_resources)
  get_property(alone GLOBAL PROPERTY TQ_ALONE_TESTS)
  set(dir "${CMAKE_BINARY_DIR}/ctest-desktop")
  file(WRITE "${dir}/without-resources.cmake" "if(NOT \"\$ENV{TQ_DESKTOP_RESOURCES}\")\n"
       "  set_tests_properties(${alone} PROPERTIES RUN_SERIAL TRUE)\nendif()\n")
  add_subdirectory("${CMAKE_SOURCE_DIR}/cmake/ctest-desktop" "${dir}")
endfunction()

function(_tq_register_test test exe env timeout labels locks windowless cost)
  set(work "${CMAKE_BINARY_DIR}/testwork/${test}")
  file(MAKE_DIRECTORY "${work}")
  # Through a launcher that fails a program whose run ended early, even with exit code 0.
  add_test(NAME ${test} COMMAND sh "${CMAKE_SOURCE_DIR}/scripts/run-test-program.sh" ${CMAKE_CROSSCOMPILING_EMULATOR}
                                $<TARGET_FILE:${exe}> WORKING_DIRECTORY "${work}")
  set(vars "TQ_SOURCE_DIR=${CMAKE_SOURCE_DIR};TQ_BINARY_DIR=${CMAKE_BINARY_DIR};TQ_WORK_DIR=${work}")
  if(env)
    set(vars "${vars};${env}")
  endif()
  if(windowless)
    set(vars "${vars};TQ_WINDOWLESS=1")
  else()
    set_tests_properties(${test} PROPERTIES RESOURCE_GROUPS "desktop:1")
  endif()
  set_tests_properties(${test} PROPERTIES TIMEOUT ${timeout} ENVIRONMENT "${vars}")
  if(labels)
    set_tests_properties(${test} PROPERTIES LABELS "${labels}")
  endif()
  if(locks)
    set_tests_properties(${test} PROPERTIES RESOURCE_LOCK "${locks}")
  endif()
  if(cost)
    set_tests_properties(${test} PROPERTIES COST ${cost})
  endif()
endfunction()
