# --help and --version of the three programs: exit status 0, GNU-style first
# lines, the project's version; psi3 answers without a display (the test runs
# with DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM unset).
function(expect program args pattern)
  execute_process(COMMAND ${program} ${args}
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE code)
  if(NOT code EQUAL 0 OR NOT out MATCHES "${pattern}" OR NOT err STREQUAL "")
    message(FATAL_ERROR "${program} ${args}: status ${code}, stdout '${out}', stderr '${err}'")
  endif()
endfunction()

string(REPLACE "." "\\." v "${VERSION}")
expect(${PSI3} --help "^Usage: psi3 \\[OPTION\\]\n.*  -h, --help .*  +--version ")
expect(${PSI3} -h "^Usage: psi3 ")
expect(${PSI3} --version "^psi3 ${v}\nCopyright \\(C\\) [0-9]+ ")
expect(${SIM} --version "^psi3-simulate \\(psi3\\) ${v}\n$")
expect(${ANALYZE} --version "^psi3-analyze \\(psi3\\) ${v}\n$")
