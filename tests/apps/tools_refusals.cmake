# Bad input to psi3-simulate and psi3-analyze, as a careless or hostile user
# gives it: each is refused at once with one line naming what is wrong, and
# nothing is run or overwritten.  No simulated runs (they take seconds each).
set(dir ${WORK}/refusals)
file(REMOVE_RECURSE ${dir})
file(MAKE_DIRECTORY ${dir})
set(valid ${dir}/valid.txt)
file(COPY_FILE ${VALID} ${valid})
file(READ ${valid} valid_content HEX)

# run(<tool> args...): sets out, err, code.
function(run tool)
  execute_process(COMMAND ${tool} ${ARGN} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE code
                  TIMEOUT 20)
  set(out "${out}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
  set(code "${code}" PARENT_SCOPE)
endfunction()
function(expect_refused what status pattern)
  if(NOT code STREQUAL "${status}" OR NOT err MATCHES "${pattern}" OR NOT err MATCHES "^[^\n]*\n$")
    message(SEND_ERROR "${what}: status ${code}, want ${status}; stderr '${err}' should be one line matching '${pattern}'")
  endif()
endfunction()

# Observers the model cannot compute with, numbers that are not plain
# decimal numbers, seed ranges beyond 2^64 - 1, options without their partner.
set(cases
  "--criterion -3|--criterion must lie within"
  "--sigma 1e-4000|--sigma must lie within"
  "--sigma 0|--sigma must lie within"
  "--sigma 2e6|--sigma must lie within"
  "--mean -1e7|--mean must lie within"
  "--mean nan|--mean needs a number"
  "--sigma inf|--sigma needs a number"
  "--mean 0x10|--mean needs a number"
  "--mean 0x1p4|--mean needs a number"
  "--seed -0|--seed needs a whole number"
  "--seed 0x10|--seed needs a whole number"
  "--mean \\s200|--mean needs a number"
  "--mean 200\\s|--mean needs a number"
  "--criterion 1e99999|--criterion needs a number"
  "--seed \\s-1|--seed needs a whole number"
  "--seed +1|--seed needs a whole number"
  "--seed 1e3|--seed needs a whole number"
  "--seed 18446744073709551616|--seed needs a whole number"
  "--runs \\s2|--runs needs a whole number"
  "--runs 0|--runs must be between"
  "--seed 18446744073709551615 --runs 2|go beyond 18446744073709551615"
  "--seed 18446744073709551000 --runs 1000|go beyond"
  "--threads 2|--threads goes with --runs"
  "--threads 1e1 --runs 2|--threads needs a whole number"
  "--csv x.csv|--csv goes with --runs"
  "--lapse -0.1|--lapse must lie within 0 <= P < 1"
  "--lapse 1|--lapse must lie within 0 <= P < 1"
  "--lapse 1.5|--lapse must lie within 0 <= P < 1"
  "--lapse x|--lapse needs a number"
  "--lapse|--lapse needs a value"
  "--level 0.95|--level goes with --runs"
  "--runs 2 --level 0.4|--level must be a number within 0.5..0.999"
  "--runs 2 --level 1|--level must be a number within 0.5..0.999"
  "--runs 2 --level 95%|--level must be a number within 0.5..0.999"
  "--summarize|--summarize needs at least one CSV file"
  "--seed 2 --summarize a.csv|--summarize takes only CSV files"
  "--trial-data d --summarize a.csv|--summarize takes only CSV files"
  "--trial-data|--trial-data needs a value"
  "--session 2|--session goes with --trial-data"
  "--screen-width-px 1920|--screen-width-px goes with --trial-data"
  "--viewing-distance-cm 57 --runs 2|--viewing-distance-cm goes with --trial-data"
  "--screen-width-mm=531 --trial-data=|--trial-data needs a value"
  "--trial-data d --session a-b|--session 'a-b' is not a label: the character \"-\" is not allowed"
  "--trial-data d --session 12345678901234567890123456789012345678901234567890123456789012345|longer than 64"
  "--trial-data d --screen-width-px 0|--screen-width-px must be between 1 and 100000"
  "--trial-data d --screen-width-px 1920.5|--screen-width-px needs a whole number"
  "--trial-data d --screen-width-px 100001|--screen-width-px must be between 1 and 100000"
  "--trial-data d --screen-width-mm 0|--screen-width-mm must lie within 1..100000 mm"
  "--trial-data d --screen-width-mm -531|--screen-width-mm must lie within"
  "--trial-data d --screen-width-mm 531mm|--screen-width-mm needs a number"
  "--trial-data d --viewing-distance-cm 0.5|--viewing-distance-cm must lie within 1..100000 cm"
  "--trial-data d --viewing-distance-cm inf|--viewing-distance-cm needs a number"
  # --opt=VALUE is read as --opt VALUE; of an option given twice the last
  # counts (here the refused one: the first would start a run).
  "--runs=0|--runs must be between"
  "--mean=|--mean needs a value"
  "--sigma 1 --sigma 0|--sigma must lie within"
)
# Procedures: a file that is not there, and one whose visual angles and
# jitter the run files cannot hold yet.
string(REPLACE " " "\\s" procedures "${PROCEDURES}")
list(APPEND cases
  "--procedure|--procedure needs a value"
  "--procedure ${procedures}/absent.json|absent.json: No such file or directory"
  "--procedure ${procedures}/visual-angle-keys.json --results r.txt|--results and --trial-data: /stimulus/unit: this version of psi3 runs lengths in pixels"
  "--procedure ${procedures}/visual-angle-keys.json --trial-data .|--results and --trial-data: /stimulus/unit"
  "--procedure ${procedures}/default.json --summarize a.csv|--summarize takes only CSV files")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 args)
  list(GET parts 1 pattern)
  string(REPLACE " " ";" args "${args}")
  string(REPLACE "\\s" " " args "${args}")
  run(${SIM} ${args})
  expect_refused("psi3-simulate ${case}" 2 "^psi3-simulate: [^\n]*${pattern}")
  if(NOT out STREQUAL "")
    message(SEND_ERROR "psi3-simulate ${case} printed '${out}'")
  endif()
endforeach()

# Procedure files every program refuses alike, with the file, the JSON
# pointer and the reason (status 2): a number beyond a double (which once
# ended each program with an uncaught exception) and an answer key no window
# takes.
file(READ ${PROCEDURES}/default.json default_text)
string(REPLACE "\"to\": 21," "\"to\": 1e400," overflow_text "${default_text}")
file(WRITE ${dir}/overflow.json "${overflow_text}")
string(REPLACE "\"answer_keys\": null" "\"answer_keys\": [\"KP_1\", \"Down\", \"Right\"]" keypad_text "${default_text}")
file(WRITE ${dir}/keypad.json "${keypad_text}")
set(overflow_said "overflow.json: /grid/criterion/to: the number 1e400 is out of range")
set(keypad_said "keypad.json: /answer_keys/0: \"KP_1\" is not the name of one key")
foreach(name overflow keypad)
  run(${SIM} --procedure ${dir}/${name}.json)
  expect_refused("psi3-simulate --procedure ${name}.json" 2 "^psi3-simulate: [^\n]*${${name}_said}")
  run(${ANALYZE} --procedure ${dir}/${name}.json ${valid})
  expect_refused("psi3-analyze --procedure ${name}.json" 2 "^psi3-analyze: [^\n]*${${name}_said}")
  if(PSI3)
    run(${PSI3} --procedure ${dir}/${name}.json)
    expect_refused("psi3 --procedure ${name}.json" 2 "^psi3: --procedure: [^\n]*${${name}_said}")
  endif()
endforeach()

# The help names every option and says what the seed of --runs is.
run(${SIM} --help)
string(REGEX MATCH "^Usage:[^\n]*\n[^\n]*\n" synopsis "${out}")
foreach(option --mean --sigma --criterion --seed --results --runs --threads --csv)
  if(NOT synopsis MATCHES "${option} ")
    message(SEND_ERROR "the usage line leaves out ${option}: ${synopsis}")
  endif()
endforeach()
if(NOT code EQUAL 0 OR out MATCHES "seeds N\\.\\.N" OR NOT out MATCHES "--summarize")
  message(SEND_ERROR "psi3-simulate --help: ${code}\n${out}")
endif()

# --results in a missing folder: refused before the run (no trial lines).
run(${SIM} --seed 3 --results ${dir}/no-such-folder/r.txt)
expect_refused("--results in a missing folder" 1 "r.txt\": No such file or directory")
if(NOT out STREQUAL "")
  message(SEND_ERROR "--results in a missing folder ran first: '${out}'")
endif()

# --trial-data: a folder that is missing or not a folder is refused before
# the run (no trial lines), and nothing is written.
run(${SIM} --seed 3 --trial-data ${dir}/no-such-folder)
expect_refused("--trial-data in a missing folder" 1 "no-such-folder\": No such file or directory")
if(NOT out STREQUAL "" OR EXISTS ${dir}/no-such-folder)
  message(SEND_ERROR "--trial-data in a missing folder ran first or made it: '${out}'")
endif()
run(${SIM} --seed 3 --runs 2 --trial-data ${valid})
expect_refused("--trial-data onto a file" 2 "--trial-data [^\n]*valid.txt\" is not a folder")
if(NOT out STREQUAL "")
  message(SEND_ERROR "--trial-data onto a file ran first: '${out}'")
endif()

# Control characters in names and values are escaped in messages.
string(ASCII 27 esc)
set(odd_name "${dir}/two\nlines${esc}[31m.txt")
run(${ANALYZE} ${odd_name})
expect_refused("a name with a line end" 2 "two\\\\nlines\\\\x1b\\[31m\\.txt: No such file or directory")
run(${SIM} --seed "1\n2")
expect_refused("a value with a line end" 2 "'1\\\\n2'")
run(${SIM} --runs 1 --csv "${dir}/no-such-folder/a\tb.csv")
expect_refused("a CSV name with a tab" 1 "a\\\\tb.csv\": No such file or directory")

# Files that fail while read, or are far larger than they say: an error for
# that file, and the files after it are still analysed.
run(${ANALYZE} /proc/self/mem ${valid})
expect_refused("/proc/self/mem" 2 "^/proc/self/mem: Input/output error")
if(NOT out MATCHES "==> [^\n]*valid.txt <==\nEstMean ")
  message(SEND_ERROR "the file after /proc/self/mem was not analysed: '${out}'")
endif()
execute_process(COMMAND head -c 1100000 /proc/kallsyms OUTPUT_VARIABLE syms ERROR_QUIET)
string(LENGTH "${syms}" nsyms)
if(nsyms GREATER 1048576)
  run(${ANALYZE} /proc/kallsyms)
  expect_refused("/proc/kallsyms (reports 0 bytes)" 2 "^/proc/kallsyms: more than 1048576 bytes, too large")
endif()

# --level of psi3-analyze: a plain number within 0.5..0.999.
foreach(level 0.49 0.9991 1 95 abc "" nan 0x1)
  run(${ANALYZE} --level "${level}" ${valid})
  expect_refused("psi3-analyze --level '${level}'" 2 "^psi3-analyze: --level must be a number within 0\\.5\\.\\.0\\.999")
  if(NOT out STREQUAL "")
    message(SEND_ERROR "psi3-analyze --level '${level}' printed '${out}'")
  endif()
endforeach()
run(${ANALYZE} ${valid} --level)
expect_refused("psi3-analyze --level without a value" 2 "^psi3-analyze: --level needs a number")
# A flag takes no value: --csv=0 must not quietly mean "no CSV".
run(${ANALYZE} --csv=0 ${valid})
expect_refused("psi3-analyze --csv=0" 2 "^psi3-analyze: --csv takes no value")
# --procedure of psi3-analyze: a file that is there and passes its schema,
# in the unit of the run, and not with --bids (which exports runs as
# recorded).  The results file is read as that procedure's run.
run(${ANALYZE} --procedure ${dir}/absent.json ${valid})
expect_refused("psi3-analyze --procedure absent" 2 "^psi3-analyze: [^\n]*absent.json: No such file or directory")
run(${ANALYZE} ${valid} --procedure)
expect_refused("psi3-analyze --procedure without a value" 2 "^psi3-analyze: --procedure needs a file name")
run(${ANALYZE} --bids ${dir}/ds --procedure ${PROCEDURES}/default.json ${valid})
expect_refused("psi3-analyze --bids --procedure" 2 "^psi3-analyze: --procedure and --bids cannot go together")
run(${ANALYZE} --procedure ${PROCEDURES}/stop-on-mean-interval.json ${valid})
if(NOT code STREQUAL "0" OR NOT out MATCHES "^analysed under the procedure stop-on-mean-interval \\(SHA-256 [0-9a-f]+\\)\nmodel: no lapses\nEstMean ")
  message(SEND_ERROR "psi3-analyze --procedure of a results file: status ${code}, '${out}' '${err}'")
endif()
# Under a model with a lapse grid: the model named, the lapse rate estimated
# (text and --csv).  A results file is read as the procedure's own run.
run(${ANALYZE} --procedure ${PROCEDURES}/lapse-robust.json ${valid})
if(NOT code STREQUAL "0"
   OR NOT out MATCHES "\nmodel: lapse rate estimated on 0 to 0\\.1 in steps of 0\\.025, uniform prior; stimuli chosen for mean sigma\nEstMean "
   OR NOT out MATCHES "\nEstLapse 0\\.[0-9]+\nEstLapse_sd [0-9.e-]+\nEstLapse_lo [0-9.e-]+\nEstLapse_hi [0-9.e-]+\n")
  message(SEND_ERROR "psi3-analyze --procedure lapse-robust.json: status ${code}, '${out}' '${err}'")
endif()
run(${ANALYZE} --csv --procedure ${PROCEDURES}/lapse-robust.json ${valid})
if(NOT code STREQUAL "0" OR NOT out MATCHES ",Deviance_p,EstLapse,EstLapse_sd,EstLapse_lo,EstLapse_hi,Procedure,Procedure_SHA256\n[^\n]*,0\\.[0-9]+,[0-9.e-]+,[0-9.e-]+,[0-9.e-]+,lapse-robust,[0-9a-f]+\n$")
  message(SEND_ERROR "psi3-analyze --csv --procedure lapse-robust.json: status ${code}, '${out}' '${err}'")
endif()

# --plot: never onto a file read, a device, a pipe or a folder; a failed
# write gives the system's reason and leaves the old picture.
if(PLOT)
execute_process(COMMAND mkfifo ${dir}/fifo)
file(WRITE ${dir}/old.png "the old picture")
set(plots
  "${valid}|2|is the results file"
  "${dir}/fifo|2|is not a regular file"
  "/dev/null|2|is not a regular file"
  "${dir}|2|is not a regular file"
  "${dir}/no-such-folder/p.png|1|cannot write the plot to \"[^\"]*p.png\": No such file or directory"
)
foreach(case IN LISTS plots)
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 target)
  list(GET parts 1 status)
  list(GET parts 2 pattern)
  run(${ANALYZE} --plot ${target} ${valid})
  expect_refused("--plot ${target}" ${status} "^psi3-analyze: [^\n]*${pattern}")
endforeach()
run(${ANALYZE} --plot ${dir}/old.png ${dir}/old.png)
expect_refused("--plot onto the only input" 2 "is the results file")
file(READ ${valid} after HEX)
file(READ ${dir}/old.png old_after)
if(NOT after STREQUAL valid_content OR NOT old_after STREQUAL "the old picture")
  message(SEND_ERROR "a refused --plot changed a file")
endif()
if(NOT IS_DIRECTORY ${dir} OR EXISTS ${dir}/no-such-folder)
  message(SEND_ERROR "a refused --plot changed the folder")
endif()

# --report: the same rules as --plot, and no report without a run.
run(${ANALYZE} --report ${valid} ${valid})
expect_refused("--report onto the input" 2 "^psi3-analyze: --report [^\n]* is the results file [^\n]*; the report would replace it")
run(${ANALYZE} --report ${dir}/fifo ${valid})
expect_refused("--report onto a pipe" 2 "^psi3-analyze: --report [^\n]* is not a regular file")
run(${ANALYZE} --report ${dir}/no-such-folder/r.pdf ${valid})
expect_refused("--report into a missing folder" 1 "cannot write the report to \"[^\"]*r.pdf\": [^\n]+")
run(${ANALYZE} --report ${dir}/none.pdf ${dir}/no-such-file.txt)
if(NOT code EQUAL 2 OR NOT err MATCHES "no report written" OR EXISTS ${dir}/none.pdf)
  message(SEND_ERROR "--report without a readable run: ${code} '${err}'")
endif()
file(READ ${valid} after HEX)
if(NOT after STREQUAL valid_content)
  message(SEND_ERROR "a refused --report changed a file")
endif()
else()
  run(${ANALYZE} --report ${dir}/r.pdf ${valid})
  expect_refused("--report without the GUI" 2 "--report needs psi3-analyze built with the GUI")
endif()

# --runs --csv: the target is checked before the first run, as --results and
# --plot are; a pipe, a device or a folder is refused (nothing is run or
# written).
execute_process(COMMAND mkfifo ${dir}/csv-fifo)
foreach(case "${dir}/csv-fifo|a pipe" "/dev/null|a device" "${dir}|a folder")
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 target)
  list(GET parts 1 kind)
  run(${SIM} --runs 1 --csv ${target})
  expect_refused("--csv ${target}" 2 "^psi3-simulate: --csv \"[^\"]*\" is ${kind}, not a regular file")
endforeach()

# --summarize: only per-run CSV files, each line and file within bounds; a
# file without runs is bad input (status 2).
set(header "seed,TrueMean,TrueSigma,TrueCrtrn,EstMean,EstSigma,EstJND,EstCrtrn,Lapse,Level,EstMean_sd,EstMean_lo,EstMean_hi,EstSigma_sd,EstSigma_lo,EstSigma_hi,EstJND_sd,EstJND_lo,EstJND_hi,EstCrtrn_sd,EstCrtrn_lo,EstCrtrn_hi")
set(spread ",0,0.95,1,198,202,1,3,6,0.67,2,4,1,1,5")
set(row "1,200.0,4.0,3.0,200.5,4.5,3.03,3.1${spread}")
string(REPEAT "x" 2000000 long_line)
string(REPEAT "y" 2000 long_row)
string(ASCII 137 png_byte)
file(WRITE ${dir}/picture.png "${png_byte}PNG\r\n${long_line}")
file(WRITE ${dir}/no-line-ends.csv "${header}\n${long_line}")
file(WRITE ${dir}/long-row.csv "${header}\n${row}\n${long_row}\n")
file(WRITE ${dir}/header-only.csv "${header}\n")
file(WRITE ${dir}/hex.csv "${header}\n1,200.0,4.0,3.0,0x1p4,4.5,3.03,3.1${spread}\n")
file(WRITE ${dir}/minus-zero.csv "${header}\n-0,200.0,4.0,3.0,200.5,4.5,3.03,3.1${spread}\n")
set(summaries
  "picture.png|picture.png:1: not a per-run CSV"
  "no-line-ends.csv|no-line-ends.csv:2: a line longer than 1024 bytes"
  "long-row.csv|long-row.csv:3: a line longer than 1024 bytes"
  "header-only.csv|hold no runs"
  "hex.csv|hex.csv:2: '0x1p4' is not a number"
  "minus-zero.csv|minus-zero.csv:2: the seed '-0' is not a whole number"
)
foreach(case IN LISTS summaries)
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 file)
  list(GET parts 1 pattern)
  run(${SIM} --summarize ${dir}/${file})
  expect_refused("--summarize ${file}" 2 "^psi3-simulate: [^\n]*${pattern}")
endforeach()

# Qt is given only the program's name: a plot named like one of Qt's own
# options is just a file name.
if(PLOT)
  execute_process(COMMAND ${ANALYZE} --plot -platform -- valid.txt WORKING_DIRECTORY ${dir}
                  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE code TIMEOUT 20)
  file(READ ${dir}/-platform png_head LIMIT 4 HEX)
  if(NOT code EQUAL 0 OR NOT err STREQUAL "" OR NOT png_head STREQUAL "89504e47")
    message(SEND_ERROR "--plot -platform -- valid.txt: status ${code}, stderr '${err}'")
  endif()
endif()
