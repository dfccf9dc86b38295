# Helpers that every module's CMakeLists.txt uses.
#
# zarn_library(NAME [DEPS ...] [SOURCES ...])
#   A static library of every *.cpp in the calling directory that is not a test
#   or a fuzz target, unless SOURCES names them.
# zarn_test(NAME [DEPS ...] [SOURCES ...] [LABELS ...] [RESOURCE_LOCK lock]
#           [FIXTURES_REQUIRED fixture ...] [ALONE Suite.Test ...] [BATCH n])
#   A GoogleTest executable of every *_test.cpp in the calling directory, registered with CTest
#   in batches of whole suites (ctest -R Suite finds a suite's batch).
# zarn_testing_library(NAME [GTEST] [DEPS ...] [SOURCES ...])
#   A module's test fixtures, named <module>_testing: its *_testing.h headers and every
#   *_testing.cpp in the calling directory (an interface library when there is none). The module's
#   tests and benchmarks link it, and so do other modules' tests that use its fixtures. GTEST: the
#   fixtures include GoogleTest. Product code never links one: zarn_library and zarn_executable
#   refuse a *_testing dependency.
# zarn_executable(NAME SOURCES ... [DEPS ...])

set(ZARN_TEST_BATCH 20 CACHE STRING
    "Tests per CTest entry (whole suites batched per process); 0 runs each test executable whole")

# Product libraries and programs stay free of test fixtures.
function(zarn_refuse_testing name)
  foreach(dep ${ARGN})
    if(dep MATCHES "_testing$")
      message(FATAL_ERROR "${name} is product code: it may not link the test fixtures ${dep}")
    endif()
  endforeach()
endfunction()

# A static library of the given sources, or an interface library when there are none; either way
# it carries the include root and its dependencies.
function(zarn_add_library name sources deps)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${deps})
    zarn_library_pch(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${deps})
  endif()
endfunction()

function(zarn_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES" ${ARGN})
  zarn_refuse_testing(${name} ${ARG_DEPS})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    list(FILTER ARG_SOURCES EXCLUDE REGEX "((_test|_testing|_fuzz|_bench)|/main)\\.cpp$")
  endif()
  zarn_add_library(${name} "${ARG_SOURCES}" "${ARG_DEPS}")
  set_property(GLOBAL APPEND PROPERTY ZARN_LIBRARIES ${name})
endfunction()

function(zarn_testing_library name)
  cmake_parse_arguments(ARG "GTEST" "" "DEPS;SOURCES" ${ARGN})
  if(NOT name MATCHES "_testing$")
    message(FATAL_ERROR "test fixtures' library ${name}: the name ends in _testing")
  endif()
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_testing.cpp)
  endif()
  if(ARG_GTEST AND TARGET GTest::gmock)
    list(APPEND ARG_DEPS GTest::gmock)
  endif()
  zarn_add_library(${name} "${ARG_SOURCES}" "${ARG_DEPS}")
endfunction()

function(zarn_test name)
  if(NOT ZARN_TESTS)
    return()
  endif()
  # RESOURCE_LOCK: tests that share something fixed (a port) never run at once.
  # FIXTURES_REQUIRED: CTest fixtures (set-up tests) that must run before these tests.
  # ALONE: tests (Suite.Test) slow enough to run in their own process; the rest run in batches
  # of up to BATCH (default ZARN_TEST_BATCH) tests of whole suites, one process each
  # (cmake/zarn_test_list.cmake).
  cmake_parse_arguments(ARG "" "RESOURCE_LOCK;BATCH" "DEPS;SOURCES;LABELS;FIXTURES_REQUIRED;ALONE"
                        ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  endif()
  if(NOT ARG_SOURCES)
    return()
  endif()
  if(NOT ARG_BATCH OR ZARN_TEST_BATCH EQUAL 0)
    set(ARG_BATCH ${ZARN_TEST_BATCH})
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  zarn_test_pch(${name})

  set(props "ENVIRONMENT [==[ZARN_SOURCE_DIR=${PROJECT_SOURCE_DIR}]==]")
  foreach(prop LABELS RESOURCE_LOCK FIXTURES_REQUIRED)
    if(ARG_${prop})
      string(APPEND props " ${prop} [==[${ARG_${prop}}]==]")
    endif()
  endforeach()
  set(base ${CMAKE_CURRENT_BINARY_DIR}/${name})
  file(WRITE ${base}_ctest_args.cmake
    "set(ZT_NAME [==[${name}]==])\n"
    "set(ZT_EXE [==[$<TARGET_FILE:${name}>]==])\n"
    "set(ZT_OUT [==[${base}_ctest_list.cmake]==])\n"
    "set(ZT_WORKDIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])\n"
    "set(ZT_BATCH ${ARG_BATCH})\n"
    "set(ZT_ALONE [==[${ARG_ALONE}]==])\n"
    "set(ZT_PROPS [===[${props}]===])\n")
  # $<TARGET_FILE> needs generation.
  file(GENERATE OUTPUT ${base}_ctest_args_$<CONFIG>.cmake INPUT ${base}_ctest_args.cmake)
  set(args ${base}_ctest_args_$<CONFIG>.cmake)
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D ARGS=${args} -P ${PROJECT_SOURCE_DIR}/cmake/zarn_test_list.cmake
    VERBATIM)
  # What CTest reads: the list written after the last link, written again first when it is older
  # than this configuration (a changed ALONE or LABELS does not relink).
  set(args_file ${base}_ctest_args_.cmake)
  if(CMAKE_BUILD_TYPE)
    set(args_file ${base}_ctest_args_${CMAKE_BUILD_TYPE}.cmake)
  endif()
  file(WRITE ${base}_ctest_include.cmake
    "set(list [==[${base}_ctest_list.cmake]==])\n"
    "if(EXISTS \"$<TARGET_FILE:${name}>\" AND (NOT EXISTS \"\${list}\" OR [==[${args_file}]==] IS_NEWER_THAN \"\${list}\"))\n"
    "  execute_process(COMMAND [==[${CMAKE_COMMAND}]==] -D [==[ARGS=${args_file}]==] -P [==[${PROJECT_SOURCE_DIR}/cmake/zarn_test_list.cmake]==])\n"
    "endif()\n"
    "if(EXISTS \"\${list}\")\n"
    "  include(\"\${list}\")\n"
    "else()\n"
    "  add_test([==[${name}_NOT_BUILT]==] [==[${name}_NOT_BUILT]==])\n"
    "endif()\n")
  file(GENERATE OUTPUT ${base}_ctest_include_$<CONFIG>.cmake INPUT ${base}_ctest_include.cmake)
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${base}_ctest_include_${CMAKE_BUILD_TYPE}.cmake)
endfunction()

# Every library reuses one precompiled header of the heavy headers nearly all sources include
# (cmake/library_pch.h), built once by an object library with the libraries' flags.
function(zarn_library_pch name)
  if(NOT TARGET zarn_library_pch)
    add_library(zarn_library_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/library_pch.cpp)
    target_precompile_headers(zarn_library_pch PRIVATE ${PROJECT_SOURCE_DIR}/cmake/library_pch.h)
  endif()
  target_precompile_headers(${name} REUSE_FROM zarn_library_pch)
endfunction()

# Every test executable reuses one precompiled header of the heavy headers nearly all tests include
# (cmake/test_pch.h), built once by an object library with the test executables' flags.
function(zarn_test_pch name)
  if(NOT TARGET zarn_test_pch)
    add_library(zarn_test_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/test_pch.cpp)
    target_link_libraries(zarn_test_pch PRIVATE GTest::gmock GTest::gtest)
    # Compiled as the executables' sources are (clang refuses a PCH built with -fPIC for -fPIE).
    set_target_properties(zarn_test_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(zarn_test_pch PRIVATE -fPIE)
    target_precompile_headers(zarn_test_pch PRIVATE ${PROJECT_SOURCE_DIR}/cmake/test_pch.h)
  endif()
  target_precompile_headers(${name} REUSE_FROM zarn_test_pch)
endfunction()

function(zarn_executable name)
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES" ${ARGN})
  zarn_refuse_testing(${name} ${ARG_DEPS})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()

# zarn_fuzz(NAME SOURCES ... DEPS ...): a libFuzzer target, built only with clang.
function(zarn_fuzz name)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY ZARN_FUZZ_TARGETS ${name})
endfunction()

# Adds each listed directory (relative to the calling directory) that has a CMakeLists.txt.
macro(zarn_add_components)
  foreach(dir ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endmacro()
