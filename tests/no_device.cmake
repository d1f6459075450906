# Runs the tool where no camera is attached: it must print exactly "no device" and exit with 1.
# RUNNER runs a cross-built tool (wine for Windows).
if(ARGS STREQUAL "none")
  set(ARGS "")
endif()
execute_process(COMMAND ${RUNNER} ${TOOL} ${ARGS} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status TIMEOUT 60)
string(REPLACE "\r\n" "\n" out "${out}")  # Windows consoles end lines with CRLF
if(NOT status EQUAL 1)
  message(FATAL_ERROR "exit status ${status}, expected 1; stdout: '${out}' stderr: '${err}'")
endif()
if(NOT out STREQUAL "no device\n")
  message(FATAL_ERROR "stdout '${out}', expected 'no device\\n'")
endif()
