# Runs one benchmark program on a small input, in one round, in a scratch folder of its own and
# fails when the program leaves anything in that folder.
# Parameters: PROGRAM (the benchmark), DIR (the scratch folder), FILTER (benchmarks to run).
file(REMOVE_RECURSE "${DIR}")
file(MAKE_DIRECTORY "${DIR}")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -E env "KELVO_BENCH_DIR=${DIR}" KELVO_BENCH_BYTES=65536 KELVO_BENCH_FILES=100
          KELVO_BENCH_ROUNDS=1
          "${PROGRAM}" "--benchmark_filter=${FILTER}"
  RESULT_VARIABLE status
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} ended with ${status}:\n${output}")
endif()
file(GLOB_RECURSE left LIST_DIRECTORIES true "${DIR}/*")
if(left)
  message(FATAL_ERROR "${PROGRAM} left behind: ${left}")
endif()
file(REMOVE_RECURSE "${DIR}")
