# A written picture must decode in a standard image reader (ImageMagick) as a version-3 BMP (40-byte
# info header), 160 x 120, 8 bits a channel of sRGB, top row at the top, with the colours that were
# put in. The probes' six hex digits also say there is no alpha channel (it would add two).
file(REMOVE_RECURSE ${DIR})
file(MAKE_DIRECTORY ${DIR})
execute_process(COMMAND ${SAMPLE} ${DIR} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "bmp_sample failed: ${status}")
endif()
set(picture ${DIR}/thermal_000.bmp)

execute_process(COMMAND identify -format "%m %w %h %z %[colorspace]" ${picture}
                OUTPUT_VARIABLE info RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT info STREQUAL "BMP3 160 120 8 sRGB")
  message(FATAL_ERROR "identify: '${info}' (status ${status}), expected 'BMP3 160 120 8 sRGB'")
endif()

foreach(probe IN ITEMS "0,0=00FF00" "159,0=FFFF00" "0,119=00FFFF" "159,119=FF0700" "80,60=0000FF" "1,0=0000FF")
  string(REPLACE "=" ";" parts "${probe}")
  list(GET parts 0 at)
  list(GET parts 1 want)
  execute_process(COMMAND convert ${picture} -format "%[hex:p{${at}}]" info:
                  OUTPUT_VARIABLE got RESULT_VARIABLE status)
  if(NOT got STREQUAL want)
    message(FATAL_ERROR "pixel ${at}: '${got}' (status ${status}), expected ${want}")
  endif()
endforeach()
