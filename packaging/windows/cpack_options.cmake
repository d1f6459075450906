# Read by cpack before it installs anything: the commit's time for every timestamp that the tools it
# runs would otherwise take from the clock (its own archive headers; strip's PE header on Windows).
if(NOT CPACK_TARNWICK_SOURCE_DATE_EPOCH STREQUAL "")
  set(ENV{SOURCE_DATE_EPOCH} "${CPACK_TARNWICK_SOURCE_DATE_EPOCH}")
endif()
# A zip stores its members' times as local time: the same in every time zone only in one.
set(ENV{TZ} "UTC")
