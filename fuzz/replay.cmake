# Runs a fuzz target once over every file of its corpus and of its crash
# folder; fails when any input crashes, leaks, trips a sanitizer or hangs.
# -D FUZZER=<executable> INPUTS=<dir> CRASHES=<dir> WORKDIR=<dir>
file(GLOB_RECURSE inputs LIST_DIRECTORIES false "${INPUTS}/*" "${CRASHES}/*")
list(FILTER inputs EXCLUDE REGEX "/README[^/]*$")
list(LENGTH inputs count)
if(count EQUAL 0)
    message(FATAL_ERROR "no inputs in ${INPUTS}")
endif()
file(MAKE_DIRECTORY "${WORKDIR}")
execute_process(COMMAND "${FUZZER}" -timeout=20 -rss_limit_mb=4096 "-artifact_prefix=${WORKDIR}/"
                        ${inputs}
                WORKING_DIRECTORY "${WORKDIR}"
                RESULT_VARIABLE result
                OUTPUT_VARIABLE output
                ERROR_VARIABLE output)
if(NOT result EQUAL 0)
    message("${output}")
    message(FATAL_ERROR "${FUZZER} failed (${result}) on one of ${count} inputs")
endif()
message(STATUS "${count} inputs replayed")
