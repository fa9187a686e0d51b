# Run by CTest when it reads the tests of a sanitizer build: lists the tests
# of one GoogleTest executable and registers them as a few shards, each one
# process that runs its share of the tests through --gtest_filter. Every
# sanitized process pays a long start, so one process per test case would cost
# more than the tests themselves.
#
# The share goes on the command line rather than through GoogleTest's
# GTEST_TOTAL_SHARDS/GTEST_SHARD_INDEX: a test that runs its own executable
# again for one test of its own (--gtest_filter=...) would pass those on, and
# its child would then run nothing outside shard 0.
#
# In: KRV_SHARD_EXE, KRV_SHARD_TARGET (test names and label), KRV_SHARD_COUNT,
# KRV_SHARD_DIR (working directory), KRV_SHARD_TIMEOUT, KRV_SHARD_OUT (the
# CTest file written here), KRV_SHARD_PYTHON and KRV_SHARD_PEAK_RSS (the
# interpreter and scripts/peak_rss.py, which runs each shard and writes its
# peak resident memory to KRV_SHARD_PEAKS/<shard name>).

execute_process(
  COMMAND "${KRV_SHARD_EXE}" --gtest_list_tests
  WORKING_DIRECTORY "${KRV_SHARD_DIR}"
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE listing_errors
  RESULT_VARIABLE rc
  TIMEOUT 300)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${KRV_SHARD_EXE} --gtest_list_tests failed (${rc}):\n${listing}\n${listing_errors}")
endif()

# Suites are lines "Suite.", their tests the indented lines below them; typed
# and value-parameterised ones carry a comment "  # TypeParam = ...". Any
# other line (main's banner, logging) is neither.
string(REPLACE [[;]] [[\;]] listing "${listing}")
string(REPLACE "\n" ";" listing "${listing}")
set(suite "")
set(tests "")
foreach(line IN LISTS listing)
  if(line MATCHES "^([^ #]+\\.)( +#.*)?$")
    set(suite "${CMAKE_MATCH_1}")
  elseif(suite AND line MATCHES "^  ([^ #]+)( +#.*)?$")
    set(test "${suite}${CMAKE_MATCH_1}")
    # Disabled tests would not run through a filter anyway.
    if(NOT test MATCHES "(^|[./])DISABLED_")
      list(APPEND tests "${test}")
    endif()
  endif()
endforeach()

list(LENGTH tests count)
set(shards ${KRV_SHARD_COUNT})
if(count LESS shards)
  set(shards ${count})
endif()

set(script "")
if(shards EQUAL 0)
  # Nothing to run is a fault of the build: say so rather than pass.
  string(APPEND script "add_test([==[${KRV_SHARD_TARGET}_NO_TESTS]==] [==[${KRV_SHARD_TARGET}_NO_TESTS]==])\n")
else()
  # Tests go round-robin, so the tests of one source file spread over the shards.
  math(EXPR last "${shards} - 1")
  foreach(shard RANGE ${last})
    set(filter_${shard} "")
    set(size_${shard} 0)
  endforeach()
  set(index 0)
  foreach(test IN LISTS tests)
    math(EXPR shard "${index} % ${shards}")
    if(size_${shard})
      string(APPEND filter_${shard} ":")
    endif()
    string(APPEND filter_${shard} "${test}")
    math(EXPR size_${shard} "${size_${shard}} + 1")
    math(EXPR index "${index} + 1")
  endforeach()
  foreach(shard RANGE ${last})
    math(EXPR number "${shard} + 1")
    set(name "${KRV_SHARD_TARGET}.shard${number}of${shards}")
    string(APPEND script
      "add_test([==[${name}]==] [==[${KRV_SHARD_PYTHON}]==] [==[${KRV_SHARD_PEAK_RSS}]==]"
      " [==[${KRV_SHARD_PEAKS}/${name}]==] [==[${KRV_SHARD_EXE}]==] [==[--gtest_filter=${filter_${shard}}]==])\n"
      "set_tests_properties([==[${name}]==] PROPERTIES LABELS [==[${KRV_SHARD_TARGET}]==]"
      " WORKING_DIRECTORY [==[${KRV_SHARD_DIR}]==] TIMEOUT ${KRV_SHARD_TIMEOUT} COST ${size_${shard}})\n")
  endforeach()
endif()
file(WRITE "${KRV_SHARD_OUT}" "${script}")
