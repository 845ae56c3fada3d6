# The time-outs of the CTest entries, from what each entry takes on two idle cores
# (tests/entry_costs.cmake, written by scripts/measure-test-costs).
#
# kelvo_entry_timeouts(): for every entry of the calling folder, COST is its figure (so a cold run
# starts the long entries first) and TIMEOUT five times that, at most ten minutes, so a program
# that spins or never exits costs minutes, not the run's outer bound; a loaded machine is met by
# the tests' waits, which are bounded by progress, not by a longer time-out. An entry under twelve
# seconds still gets a minute: that much is the spread of Wine's and the sanitizers' start alone.
# An entry without a figure (one added since the last measurement) counts as a minute.
#
# KELVO_MEASURE_COSTS (scripts/measure-test-costs sets it for its run) gives every entry an hour
# instead: the measurement records what an entry takes, not where a time-out from an older figure
# ended it.
include(${PROJECT_SOURCE_DIR}/tests/entry_costs.cmake)
option(KELVO_MEASURE_COSTS "Time-outs of an hour, for measuring what each test entry takes" OFF)

function(kelvo_entry_cost out test)
  if(WIN32)
    set(costs ${kelvo_entry_costs_windows})
  else()
    set(costs ${kelvo_entry_costs_linux})
  endif()
  set(cost 60)
  foreach(entry IN LISTS costs)
    string(FIND "${entry}" "=" at REVERSE)
    string(SUBSTRING "${entry}" 0 ${at} name)
    if(name STREQUAL test)
      math(EXPR at "${at} + 1")
      string(SUBSTRING "${entry}" ${at} -1 cost)
      break()
    endif()
  endforeach()
  set(${out} ${cost} PARENT_SCOPE)
endfunction()

function(kelvo_entry_timeouts)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(test IN LISTS tests)
    kelvo_entry_cost(cost ${test})
    math(EXPR timeout "${cost} * 5")
    if(KELVO_MEASURE_COSTS)
      set(timeout 3600)
    elseif(timeout LESS 60)
      set(timeout 60)
    elseif(timeout GREATER 600)
      set(timeout 600)
    endif()
    set_tests_properties(${test} PROPERTIES COST ${cost} TIMEOUT ${timeout})
  endforeach()
endfunction()
