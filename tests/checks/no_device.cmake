# Runs the tool where no camera is attached: it must print exactly "no device" and exit with 1.
# RUNNER runs a cross-built tool (wine for Windows).
# On a desk with the camera plugged in the tool would find it: skipped then, not failed.
file(GLOB vendor_files /sys/bus/usb/devices/*/idVendor)
foreach(vendor_file IN LISTS vendor_files)
  file(READ ${vendor_file} vendor)
  if(vendor MATCHES "^833c")
    message("a camera (833c) is attached: skipped")
    return()
  endif()
endforeach()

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
