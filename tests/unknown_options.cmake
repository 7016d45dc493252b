# Every program refuses what it does not know, before doing anything:
# status 2 and a message naming the argument.  PROGRAMS: the programs'
# paths, separated by "|".  psi3 runs with a display that does not exist, so
# that only a refusal before any window gives status 2.
string(REPLACE "|" ";" programs "${PROGRAMS}")
# A display no X server has taken here (no lock file, no socket).
foreach(n RANGE 97 999)
  if(NOT EXISTS "/tmp/.X${n}-lock" AND NOT EXISTS "/tmp/.X11-unix/X${n}")
    set(display ":${n}")
    break()
  endif()
endforeach()
set(failures "")
foreach(program IN LISTS programs)
  get_filename_component(name ${program} NAME)
  foreach(arg "--bogus" "--dat-dir" "-x")
    execute_process(COMMAND ${CMAKE_COMMAND} -E env DISPLAY=${display} QT_QPA_PLATFORM=xcb ${program} ${arg}
                    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE code TIMEOUT 30)
    if(NOT code EQUAL 2 OR NOT err MATCHES "^${name}: [^\n]*'${arg}'")
      string(APPEND failures "${name} ${arg}: status ${code}, stderr '${err}'\n")
    endif()
  endforeach()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
