cmake_minimum_required(VERSION 3.25)
# README.md, the man page and the Windows README must list the same exit statuses with the same
# meanings, in the same order, as packaging/exit_statuses.txt (the Windows README only those marked
# "all"), and say its rule for several statuses word for word. -DSOURCE= -DREADME= -DMAN=
# -DWINDOWS_README=

# The entries "STATUS MEANING" of `text` that `pattern` finds (the status its first group, the
# meaning its second), joined by newlines. Semicolons are kept out of CMake's lists.
function(entries text pattern out)
  string(REPLACE ";" "<semicolon>" text "${text}")
  string(REGEX MATCHALL "${pattern}" found "${text}")
  set(result "")
  foreach(entry IN LISTS found)
    string(REGEX MATCH "${pattern}" matched "${entry}")
    string(APPEND result "${CMAKE_MATCH_1} ${CMAKE_MATCH_2}\n")
  endforeach()
  string(REPLACE "<semicolon>" ";" result "${result}")
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

file(READ ${SOURCE} source)
entries("${source}" "\n([0-9]+)\\|[a-z]+\\|([^\n]+)" all)
string(REGEX REPLACE "\n[0-9]+\\|linux\\|[^\n]+" "" source_all "${source}")
entries("${source_all}" "\n([0-9]+)\\|all\\|([^\n]+)" windows)
string(REGEX MATCHALL "\n" lines "${all}")
list(LENGTH lines count)
if(count LESS 4)
  message(FATAL_ERROR "${SOURCE}: fewer than four statuses")
endif()

file(READ ${README} readme)
entries("${readme}" "\n\\| ([0-9]+) \\| ([^\n]*) \\|" readme_entries)

file(READ ${MAN} man)
string(REGEX MATCH "\n\\.SH EXIT STATUS\n.*\n\\.SH " man_section "${man}")
entries("${man_section}" "\\.TP\n\\.B ([0-9]+)\n([^\n]+)\\." man_entries)

file(READ ${WINDOWS_README} windows_readme)
string(REPLACE "\r" "" windows_readme "${windows_readme}")
entries("${windows_readme}" "\n  ([0-9]+) +([^\n]+)" windows_entries)

function(agree doc got want)
  if(NOT got STREQUAL want)
    message(FATAL_ERROR "${doc} disagrees with ${SOURCE}.\nexpected:\n${want}\nfound:\n${got}")
  endif()
endfunction()
string(REGEX MATCH "\nrule\\|([^\n]+)" rule "${source}")
if(rule STREQUAL "")
  message(FATAL_ERROR "${SOURCE}: no rule| line")
endif()
set(rule "${CMAKE_MATCH_1}.")
function(says_rule doc text)
  string(FIND "${text}" "${rule}" at)
  if(at LESS 0)
    message(FATAL_ERROR "${doc} does not say the rule of ${SOURCE}: ${rule}")
  endif()
endfunction()
says_rule(${README} "${readme}")
says_rule(${MAN} "${man_section}")
says_rule(${WINDOWS_README} "${windows_readme}")

agree(${README} "${readme_entries}" "${all}")
agree(${MAN} "${man_entries}" "${all}")
agree(${WINDOWS_README} "${windows_entries}" "${windows}")
message(STATUS "${count} exit statuses agree")
