# tq_add_test(NAME SOURCES src... [LIBS lib...] [TIMEOUT s] [LABELS l...] [SHARDS n] [RESOURCE_LOCK r...])
# One GoogleTest executable, run by ctest through wine (the toolchain's crossing emulator). A source
# shared with tq_share_test_source comes as the object compiled once.
# Tests are plain add_test entries: nothing runs under wine at build time. Each test runs in a working
# folder of its own under <build>/testwork/NAME and finds the source tree through TQ_SOURCE_DIR and its
# folder through TQ_WORK_DIR (both as Unix paths; tests/support converts them). RESOURCE_LOCK names what
# the program's tests share with other programs run at the same time (the clipboard of the one X
# display): ctest runs no two programs that name the same resource at once.
function(tq_add_test name)
  cmake_parse_arguments(A "" "TIMEOUT;SHARDS" "SOURCES;LIBS;LABELS;RESOURCE_LOCK" ${ARGN})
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
    _tq_register_test(${name} ${name} "" "${A_TIMEOUT}" "${A_LABELS}" "${A_RESOURCE_LOCK}")
    return()
  endif()
  # A long program runs as SHARDS tests side by side, each taking every SHARDS-th of its test cases
  # (GoogleTest's own sharding), each in a working folder of its own.
  math(EXPR last "${A_SHARDS} - 1")
  foreach(i RANGE ${last})
    math(EXPR n "${i} + 1")
    _tq_register_test(${name}_${n} ${name} "GTEST_TOTAL_SHARDS=${A_SHARDS};GTEST_SHARD_INDEX=${i}" "${A_TIMEOUT}"
                      "${A_LABELS}" "${A_RESOURCE_LOCK}")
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

function(_tq_register_test test exe env timeout labels locks)
  set(work "${CMAKE_BINARY_DIR}/testwork/${test}")
  file(MAKE_DIRECTORY "${work}")
  # Through a launcher that fails a program whose run ended early, even with exit code 0.
  add_test(NAME ${test} COMMAND sh "${CMAKE_SOURCE_DIR}/scripts/run-test-program.sh" ${CMAKE_CROSSCOMPILING_EMULATOR}
                                $<TARGET_FILE:${exe}> WORKING_DIRECTORY "${work}")
  set(vars "TQ_SOURCE_DIR=${CMAKE_SOURCE_DIR};TQ_BINARY_DIR=${CMAKE_BINARY_DIR};TQ_WORK_DIR=${work}")
  if(env)
    set(vars "${vars};${env}")
  endif()
  set_tests_properties(${test} PROPERTIES TIMEOUT ${timeout} ENVIRONMENT "${vars}")
  if(labels)
    set_tests_properties(${test} PROPERTIES LABELS "${labels}")
  endif()
  if(locks)
    set_tests_properties(${test} PROPERTIES RESOURCE_LOCK "${locks}")
  endif()
endfunction()
