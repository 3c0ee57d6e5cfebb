# Precompiled headers. Test binaries share one PCH and libraries another, each
# compiled once per build directory and reused by every target (REUSE_FROM),
# so the standard library, GoogleTest and the widest base headers are parsed
# once instead of once per file. The JSON library stays out: every file that
# sees it instantiates its parser, so pre-including it everywhere costs the
# many files that never use JSON more than it saves the others.
#
# A target reusing a PCH must be compiled with exactly the PCH's flags, or
# GCC ignores the PCH (with a -Winvalid-pch warning) and parses it all again:
# kelvo_test_support and kelvo_lib_support carry those flags. Configure with
# -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON to check every file still includes
# what it uses.
set(kelvo_pch_std <algorithm> <atomic> <chrono> <functional> <map> <memory>
    <mutex> <optional> <set> <string> <string_view> <vector>)
set(kelvo_pch_base ${CMAKE_SOURCE_DIR}/src/base/error.h
    ${CMAKE_SOURCE_DIR}/src/base/context.h ${CMAKE_SOURCE_DIR}/src/base/clock.h
    ${CMAKE_SOURCE_DIR}/src/base/format.h)

add_library(kelvo_test_support INTERFACE)
target_include_directories(kelvo_test_support INTERFACE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(kelvo_test_support INTERFACE
                      GTest::gmock GTest::gtest GTest::gtest_main fmt::fmt)
target_compile_options(kelvo_test_support INTERFACE -pthread)
add_library(kelvo_test_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/pch.cpp)
target_link_libraries(kelvo_test_pch PRIVATE kelvo_test_support)
target_precompile_headers(kelvo_test_pch PRIVATE ${kelvo_pch_std} <filesystem>
                          <thread> <gmock/gmock.h> <gtest/gtest.h> ${kelvo_pch_base})

add_library(kelvo_lib_support INTERFACE)
target_include_directories(kelvo_lib_support INTERFACE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(kelvo_lib_support INTERFACE fmt::fmt)
target_compile_options(kelvo_lib_support INTERFACE -pthread)
add_library(kelvo_lib_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/pch.cpp)
target_link_libraries(kelvo_lib_pch PRIVATE kelvo_lib_support)
target_precompile_headers(kelvo_lib_pch PRIVATE ${kelvo_pch_std} ${kelvo_pch_base})

# kelvo_test_target(<target> <test name>): makes <target>, an executable of
# *_test.cpp files, a test binary: GoogleTest, the shared precompiled header,
# and a ctest entry <test name>.
function(kelvo_test_target target name)
  target_link_libraries(${target} PRIVATE kelvo_test_support)
  target_precompile_headers(${target} REUSE_FROM kelvo_test_pch)
  add_test(NAME ${name} COMMAND ${target})
  set_tests_properties(${name} PROPERTIES TIMEOUT 900)
endfunction()

# kelvo_package(<name> [DEPS <targets>...] [TEST_DEPS <targets>...])
#
# Builds src/<name>/*.cpp (less *_test.cpp) into the library kelvo_<name>,
# and, when there are *_test.cpp files, the test binary kelvo_<name>_test
# registered with ctest. Include paths are rooted at src/, so code includes
# "base/error.h", "store/store.h" and so on.
function(kelvo_package name)
  cmake_parse_arguments(PKG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  set(lib kelvo_${name})
  if(srcs)
    add_library(${lib} STATIC ${srcs})
    target_include_directories(${lib} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${lib} PUBLIC ${PKG_DEPS} PRIVATE kelvo_lib_support)
    target_precompile_headers(${lib} REUSE_FROM kelvo_lib_pch)
  else()
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${lib} INTERFACE ${PKG_DEPS})
  endif()
  if(tests)
    add_executable(${lib}_test ${tests})
    target_link_libraries(${lib}_test PRIVATE ${lib} ${PKG_TEST_DEPS})
    kelvo_test_target(${lib}_test ${name})
  endif()
endfunction()

# kelvo_program(<name> DEPS <targets>...): one of the four programs.
function(kelvo_program name)
  cmake_parse_arguments(PRG "" "" "DEPS" ${ARGN})
  add_executable(${name} ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
  target_link_libraries(${name} PRIVATE ${PRG_DEPS})
endfunction()

# kelvo_no_sqlite_test(<test name> <target>): a ctest that fails when the
# built <target> is dynamically linked against libsqlite3. The worker side
# and the command-line client run on machines without it and must never
# reach the coordinator's database code.
function(kelvo_no_sqlite_test name target)
  add_test(NAME ${name}
           COMMAND ${CMAKE_COMMAND} -DBIN=$<TARGET_FILE:${target}> -P
                   ${CMAKE_SOURCE_DIR}/cmake/no_sqlite.cmake)
endfunction()
