cmake_minimum_required(VERSION 3.25)
# Runs before the zip is made, on the folder that becomes its contents: tarnwick.exe may need Windows'
# own DLLs and libusb's, nothing else (the C and C++ runtimes are linked in), must keep ASLR with
# high-entropy addresses and DEP, and libusb's DLL and the licences must be there.
set(folder "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
foreach(file IN ITEMS tarnwick.exe libusb-1.0.dll README.txt LICENSE.txt libusb-COPYING.txt)
  if(NOT EXISTS "${folder}/${file}")
    message(FATAL_ERROR "the Windows package lacks ${file}")
  endif()
endforeach()

execute_process(COMMAND ${CPACK_TARNWICK_OBJDUMP} -p "${folder}/tarnwick.exe" OUTPUT_VARIABLE dump
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cannot read the imports of tarnwick.exe")
endif()
# The tool reads bytes from a USB device: keep what makes an overflow hard to exploit.
if(NOT dump MATCHES "DllCharacteristics[ \t]+([0-9a-fA-F]+)")
  message(FATAL_ERROR "cannot read the DllCharacteristics of tarnwick.exe")
endif()
math(EXPR characteristics "0x${CMAKE_MATCH_1}" OUTPUT_FORMAT HEXADECIMAL)
foreach(flag IN ITEMS "0x20;high-entropy addresses (HIGH_ENTROPY_VA)" "0x40;dynamic base (DYNAMIC_BASE)"
                      "0x100;NX compatibility (NX_COMPAT)")
  list(GET flag 0 bit)
  list(GET flag 1 name)
  math(EXPR set "${characteristics} & ${bit}")
  if(set EQUAL 0)
    message(FATAL_ERROR "tarnwick.exe lacks ${name}: DllCharacteristics ${characteristics}")
  endif()
endforeach()
message(STATUS "tarnwick.exe DllCharacteristics: ${characteristics}")

string(REGEX MATCHALL "DLL Name: [^\r\n]+" imports "${dump}")
set(allowed kernel32.dll msvcrt.dll libusb-1.0.dll advapi32.dll user32.dll shell32.dll ole32.dll)
set(names "")
foreach(line IN LISTS imports)
  string(REPLACE "DLL Name: " "" dll "${line}")
  string(TOLOWER "${dll}" dll)
  list(APPEND names ${dll})
  if(NOT dll IN_LIST allowed)
    message(FATAL_ERROR "tarnwick.exe needs ${dll}, which the package does not hold")
  endif()
endforeach()
message(STATUS "tarnwick.exe imports: ${names}")
