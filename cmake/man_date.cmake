# The man pages' date: the month of the release, from debian/changelog's newest entry.
function(tarnwick_man_date out)
  file(STRINGS ${PROJECT_SOURCE_DIR}/debian/changelog signed REGEX "^ -- " LIMIT_COUNT 1)
  if(NOT signed MATCHES ", [0-9]+ ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
    message(FATAL_ERROR "debian/changelog's newest entry has no date: ${signed}")
  endif()
  set(year ${CMAKE_MATCH_2})
  set(months Jan January Feb February Mar March Apr April May May Jun June Jul July Aug August Sep September
             Oct October Nov November Dec December)
  list(FIND months ${CMAKE_MATCH_1} at)
  math(EXPR at "${at} + 1")
  list(GET months ${at} month)
  set(${out} "${month} ${year}" PARENT_SCOPE)
endfunction()
