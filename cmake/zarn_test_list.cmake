# Registers a test executable's tests with CTest in batches: run after each link (and by CTest
# when the registration is stale), it lists the tests and writes one CTest entry per batch of whole
# suites, each run in one process with --gtest_filter. One process per test would pay the
# sanitizers' start-up and exit leak scan once per test.
#
# Input: -D ARGS=<file written by zarn_test> which sets
#   ZT_NAME ZT_EXE ZT_OUT ZT_WORKDIR ZT_BATCH ZT_ALONE ZT_PROPS
# A suite larger than ZT_BATCH is split; a test named in ZT_ALONE (Suite.Test) runs on its own.
# ZT_BATCH 0 registers the whole executable as one entry.
cmake_minimum_required(VERSION 3.25)
include(${ARGS})

execute_process(COMMAND ${ZT_EXE} --gtest_list_tests
                WORKING_DIRECTORY ${ZT_WORKDIR}
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc TIMEOUT 60)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${ZT_EXE} --gtest_list_tests failed (${rc}):\n${out}\n${err}")
endif()

if(ZT_BATCH EQUAL 0)
  # The whole executable in one process.
  file(WRITE "${ZT_OUT}"
    "add_test([==[${ZT_NAME}]==] [==[${ZT_EXE}]==])\n"
    "set_tests_properties([==[${ZT_NAME}]==] PROPERTIES WORKING_DIRECTORY [==[${ZT_WORKDIR}]==] ${ZT_PROPS})\n")
  return()
endif()

# suites: ordered list; the tests of suites[i] in tests_<i>. cur is "" inside a disabled suite.
set(suites "")
set(cur "")
string(REPLACE ";" "\\;" out "${out}")
string(REPLACE "\n" ";" lines "${out}")
foreach(line IN LISTS lines)
  string(REGEX REPLACE " *#.*$" "" line "${line}")
  if(line MATCHES "^  ([^ ]+)$")
    set(test "${CMAKE_MATCH_1}")
    if(NOT cur STREQUAL "" AND NOT test MATCHES "^DISABLED_")
      list(APPEND tests_${cur} "${test}")
    endif()
  elseif(line MATCHES "^([^ ]+)\\.$")
    set(suite "${CMAKE_MATCH_1}")
    if(suite MATCHES "(^|/)DISABLED_")
      set(cur "")
    else()
      list(LENGTH suites cur)
      list(APPEND suites "${suite}")
      set(tests_${cur} "")
    endif()
  endif()
endforeach()

set(script "")
macro(zt_add name filter)
  string(APPEND script
    "add_test([==[${name}]==] [==[${ZT_EXE}]==] [==[--gtest_filter=${filter}]==])\n"
    "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${ZT_WORKDIR}]==] ${ZT_PROPS})\n")
endmacro()
# A test that runs alone is a slow one: CTest starts it first (before it has timings of its own).
macro(zt_add_alone name filter)
  zt_add("${name}" "${filter}")
  string(APPEND script "set_tests_properties([==[${name}]==] PROPERTIES COST 1000)\n")
endmacro()

# A pending batch of whole suites.
set(batch_suites "")
set(batch_filter "")
set(batch_count 0)
macro(zt_flush)
  if(batch_count GREATER 0)
    list(JOIN batch_suites "," joined)
    zt_add("${ZT_NAME}/${joined}" "${batch_filter}")
  endif()
  set(batch_suites "")
  set(batch_filter "")
  set(batch_count 0)
endmacro()

list(LENGTH suites count)
if(count GREATER 0)
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    list(GET suites ${i} suite)
    set(rest "")
    foreach(test IN LISTS tests_${i})
      if("${suite}.${test}" IN_LIST ZT_ALONE)
        zt_add_alone("${ZT_NAME}/${suite}.${test}" "${suite}.${test}")
      else()
        list(APPEND rest "${test}")
      endif()
    endforeach()
    list(LENGTH rest size)
    if(size EQUAL 0)
      continue()
    endif()
    list(LENGTH tests_${i} whole)
    if(size GREATER ZT_BATCH)
      # Too large for one batch: chunks of the suite, named Suite[k].
      zt_flush()
      set(chunk "")
      set(k 1)
      foreach(test IN LISTS rest)
        list(APPEND chunk "${suite}.${test}")
        list(LENGTH chunk c)
        if(c EQUAL ZT_BATCH)
          list(JOIN chunk ":" filter)
          zt_add("${ZT_NAME}/${suite}[${k}]" "${filter}")
          set(chunk "")
          math(EXPR k "${k} + 1")
        endif()
      endforeach()
      if(chunk)
        list(JOIN chunk ":" filter)
        zt_add("${ZT_NAME}/${suite}[${k}]" "${filter}")
      endif()
      continue()
    endif()
    math(EXPR total "${batch_count} + ${size}")
    if(total GREATER ZT_BATCH)
      zt_flush()
    endif()
    if(size EQUAL whole)
      set(filter "${suite}.*")
    else()
      # Some tests of the suite run alone: name the others.
      set(filter "")
      foreach(test IN LISTS rest)
        list(APPEND filter "${suite}.${test}")
      endforeach()
      list(JOIN filter ":" filter)
    endif()
    list(APPEND batch_suites "${suite}")
    if(batch_filter STREQUAL "")
      set(batch_filter "${filter}")
    else()
      string(APPEND batch_filter ":${filter}")
    endif()
    math(EXPR batch_count "${batch_count} + ${size}")
  endforeach()
endif()
zt_flush()

file(WRITE "${ZT_OUT}.tmp" "${script}")
file(RENAME "${ZT_OUT}.tmp" "${ZT_OUT}")
