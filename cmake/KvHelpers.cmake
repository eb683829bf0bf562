# Shared helpers for the project's CMake files.

# Warnings are errors in our own code.
function(kv_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# Adds every direct subfolder of DIR that has a CMakeLists.txt, in name order.
function(kv_add_subdirs dir)
  set(root ${PROJECT_SOURCE_DIR}/${dir})
  if(NOT EXISTS ${root})
    return()
  endif()
  if(EXISTS ${root}/CMakeLists.txt)
    add_subdirectory(${root} ${PROJECT_BINARY_DIR}/${dir})
    return()
  endif()
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${root} ${root}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${root}/${child} AND EXISTS ${root}/${child}/CMakeLists.txt)
      add_subdirectory(${root}/${child} ${PROJECT_BINARY_DIR}/${dir}/${child})
    endif()
  endforeach()
endfunction()

# kv_library(NAME name [SHARED] PATTERNS glob... [DEPS lib...] [PRIVATE_DEPS lib...])
# A library of the module whose sources are found by glob patterns relative to the current
# source folder, so that adding a file needs no edit here.
function(kv_library)
  cmake_parse_arguments(A "SHARED" "NAME" "PATTERNS;DEPS;PRIVATE_DEPS" ${ARGN})
  set(sources)
  foreach(p IN LISTS A_PATTERNS)
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${p})
    list(APPEND sources ${found})
  endforeach()
  list(FILTER sources EXCLUDE REGEX "\\.h$")
  if(NOT sources)
    set(stub ${CMAKE_CURRENT_BINARY_DIR}/${A_NAME}_empty.cpp)
    file(WRITE ${stub} "// ${A_NAME} has no sources yet\n")
    set(sources ${stub})
  endif()
  if(A_SHARED)
    add_library(${A_NAME} SHARED ${sources})
  else()
    add_library(${A_NAME} STATIC ${sources})
  endif()
  kv_warnings(${A_NAME})
  target_link_libraries(${A_NAME} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
endfunction()

# The private homes of the test programs, one folder per program.
set(KV_TEST_HOME_ROOT ${PROJECT_BINARY_DIR}/test-home)

# kv_test(NAME name SOURCES file... [LIBS lib...])
# One GoogleTest executable; every test in it becomes a CTest test.
function(kv_test)
  cmake_parse_arguments(A "" "NAME;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  # NotAWorker.cpp stops a test program that a test started as its worker by mistake.
  add_executable(${A_NAME} ${A_SOURCES} ${PROJECT_SOURCE_DIR}/tests/support/NotAWorker.cpp)
  kv_warnings(${A_NAME})
  target_link_libraries(${A_NAME} PRIVATE ${A_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_definitions(${A_NAME} PRIVATE
    KV_SOURCE_DIR="${PROJECT_SOURCE_DIR}" KV_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  # Every program runs with a home and desktop folders of its own under the build tree, so that
  # nothing a test or a process it starts writes into "the user's home" lands in the real one;
  # kv_test_home prepares them before the run and checks them after it (tests/CMakeLists.txt).
  # The variables are set by env(1) in front of the program: gtest_discover_tests passes a
  # launcher on, where its PROPERTIES would keep only the first of several variables.
  set(home ${KV_TEST_HOME_ROOT}/${A_NAME})
  set_property(GLOBAL APPEND PROPERTY KV_TEST_HOMES ${A_NAME})
  set_target_properties(${A_NAME} PROPERTIES CROSSCOMPILING_EMULATOR
    "env;HOME=${home};XDG_CONFIG_HOME=${home}/.config;XDG_DATA_HOME=${home}/.local/share;XDG_CACHE_HOME=${home}/.cache;XDG_STATE_HOME=${home}/.local/state")
  gtest_discover_tests(${A_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${A_TIMEOUT} FIXTURES_REQUIRED kv_test_home)
endfunction()

# kv_bench(NAME name SOURCES file... [LIBS lib...])
function(kv_bench)
  cmake_parse_arguments(A "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCES})
  kv_warnings(${A_NAME})
  target_link_libraries(${A_NAME} PRIVATE ${A_LIBS} benchmark::benchmark Threads::Threads)
endfunction()
