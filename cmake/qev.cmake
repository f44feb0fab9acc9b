# Module conventions. A folder with a CMakeLists.txt that calls qev_module() is one package:
#   - every *.cpp that is not a test, fuzz target or other platform's variant goes into the
#     static library qev_<path>, where <path> is the folder below src/ with "/" turned into "_"
#     (src/base -> qev_base, src/pkg/util/log -> qev_pkg_util_log);
#   - every *_test.cpp goes into one test binary test_<path>, registered with CTest;
#   - every *_fuzz.cpp becomes a libFuzzer target fuzz_<stem> when QEV_FUZZ is on;
#   - *_posix.cpp is built except on Windows, *_win.cpp only on Windows; so are the tests
#     *_posix_test.cpp and *_win_test.cpp.
# Options: DEPS (public link dependencies), TEST_DEPS (extra links for tests and fuzz targets),
# TSAN (the tests also run in the thread-sanitizer build), TEST_TIMEOUT (seconds, default 300).

set_property(GLOBAL PROPERTY QEV_TSAN_TESTS "")
set_property(GLOBAL PROPERTY QEV_FUZZ_TARGETS "")
set_property(GLOBAL PROPERTY QEV_ALL_LIBS "")

function(qev_module_name out)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  if(rel MATCHES "^\\.\\.")
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  string(REPLACE "/" "_" name "${rel}")
  set(${out} ${name} PARENT_SCOPE)
endfunction()

function(qev_platform_filter var)
  set(kept "")
  foreach(f IN LISTS ${var})
    if(WIN32 AND f MATCHES "_posix(_test)?\\.cpp$")
      continue()
    endif()
    if(NOT WIN32 AND f MATCHES "_win(_test)?\\.cpp$")
      continue()
    endif()
    list(APPEND kept ${f})
  endforeach()
  set(${var} ${kept} PARENT_SCOPE)
endfunction()

function(qev_module)
  cmake_parse_arguments(M "TSAN" "TEST_TIMEOUT" "DEPS;TEST_DEPS" ${ARGN})
  qev_module_name(name)
  set(lib qev_${name})
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(lib_sources "")
  set(test_sources "")
  set(fuzz_sources "")
  foreach(f IN LISTS all_sources)
    if(f MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${f})
    elseif(f MATCHES "_fuzz\\.cpp$")
      list(APPEND fuzz_sources ${f})
    else()
      list(APPEND lib_sources ${f})
    endif()
  endforeach()
  qev_platform_filter(lib_sources)
  qev_platform_filter(test_sources)

  if(lib_sources)
    add_library(${lib} STATIC ${lib_sources})
    target_link_libraries(${lib} PUBLIC ${M_DEPS} Threads::Threads)
  else()
    add_library(${lib} INTERFACE)
    target_link_libraries(${lib} INTERFACE ${M_DEPS} Threads::Threads)
  endif()
  set_property(GLOBAL APPEND PROPERTY QEV_ALL_LIBS ${lib})

  # The peers that testpeer starts are Linux programs: tests that need them are not built for
  # Windows.
  if(WIN32 AND "${M_TEST_DEPS}" MATCHES "qev_platform_tls_testpeer")
    set(test_sources "")
  endif()
  if(QEV_TESTS AND test_sources)
    set(test test_${name})
    add_executable(${test} ${test_sources})
    target_link_libraries(${test} PRIVATE ${lib} ${M_TEST_DEPS} GTest::gmock GTest::gtest_main)
    # Tests run in the build folder: with the compiler cache, a test's __FILE__ is relative to it.
    add_test(NAME ${name} COMMAND ${test} WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
    if(NOT M_TEST_TIMEOUT)
      set(M_TEST_TIMEOUT 300)
    endif()
    set_tests_properties(${name} PROPERTIES TIMEOUT ${M_TEST_TIMEOUT})
    if(M_TSAN)
      set_tests_properties(${name} PROPERTIES LABELS tsan)
      set_property(GLOBAL APPEND PROPERTY QEV_TSAN_TESTS ${test})
    endif()
  endif()

  if(QEV_FUZZ)
    foreach(f IN LISTS fuzz_sources)
      get_filename_component(stem ${f} NAME_WE)
      string(REGEX REPLACE "_fuzz$" "" stem ${stem})
      set(target fuzz_${stem})
      add_executable(${target} ${f})
      target_compile_options(${target} PRIVATE -fsanitize=fuzzer)
      target_link_options(${target} PRIVATE -fsanitize=fuzzer)
      # Test-support modules need GoogleTest, which the fuzz build lacks: link those that exist.
      set(fuzz_deps "")
      foreach(dep IN LISTS M_TEST_DEPS)
        if(dep MATCHES "^\\$<")
          list(APPEND fuzz_deps ${dep})
        else()
          list(APPEND fuzz_deps $<TARGET_NAME_IF_EXISTS:${dep}>)
        endif()
      endforeach()
      target_link_libraries(${target} PRIVATE ${lib} ${fuzz_deps})
      set_property(GLOBAL APPEND PROPERTY QEV_FUZZ_TARGETS ${target})
    endforeach()
  endif()
endfunction()

# qev_tool(<executable name> SOURCES ... DEPS ...): a program (test peer, test tool or the launcher).
function(qev_tool exe)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  qev_platform_filter(T_SOURCES)
  add_executable(${exe} ${T_SOURCES})
  target_link_libraries(${exe} PRIVATE ${T_DEPS})
endfunction()
