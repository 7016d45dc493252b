# psi3-simulate and psi3-analyze from the command line: help, bad options,
# estimates near the truth for a plainly discriminating observer.
file(MAKE_DIRECTORY ${WORK})
function(run_sim out_var code_var)
  execute_process(COMMAND ${SIM} ${ARGN} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE code)
  set(${out_var} "${out}" PARENT_SCOPE)
  set(${code_var} "${code}" PARENT_SCOPE)
  set(last_err "${err}" PARENT_SCOPE)
endfunction()

run_sim(out code --help)
if(NOT code EQUAL 0 OR NOT out MATCHES "Usage: psi3-simulate")
  message(FATAL_ERROR "--help failed: ${code} ${out}")
endif()

foreach(bad "--bogus" "--mean" "--mean;abc" "--sigma;0" "--sigma;-2" "--seed;x" "--criterion;1e99999")
  run_sim(out code ${bad})
  if(NOT code EQUAL 2 OR NOT last_err MATCHES "^psi3-simulate: [^\n]+\n$" OR NOT out STREQUAL "")
    message(FATAL_ERROR "bad option '${bad}' gave status ${code}, stderr '${last_err}'")
  endif()
endforeach()

set(results_file ${WORK}/simulated_results.txt)
set(results_again ${WORK}/simulated_results_again.txt)
file(REMOVE ${results_file} ${results_again})
run_sim(first code --mean 204 --sigma 3 --criterion 4 --seed 9 --results ${results_file})
run_sim(second code2 --mean 204 --sigma 3 --criterion 4 --seed 9 --results ${results_again})
if(NOT code EQUAL 0 OR NOT first STREQUAL second)
  message(FATAL_ERROR "the same seed gave different runs")
endif()
string(REGEX MATCHALL "trial [0-9]+ series [12] record [0-9]+ ix [0-9]+ ir -?[01]\n" trials "${first}")
list(LENGTH trials ntrials)
if(NOT ntrials EQUAL 80)
  message(FATAL_ERROR "expected 80 trial lines, got ${ntrials}")
endif()
if(NOT first MATCHES "EstMean (20[0-9]\\.[0-9]+)\nEstSigma ([0-9.]+)\nEstJND ([0-9.]+)\nEstCrtrn ([0-9.]+)\n$")
  message(FATAL_ERROR "no estimates in:\n${first}")
endif()
set(mean ${CMAKE_MATCH_1})
set(sigma ${CMAKE_MATCH_2})
set(crit ${CMAKE_MATCH_4})
if(mean LESS 202 OR mean GREATER 206 OR sigma LESS 1.5 OR sigma GREATER 5 OR crit LESS 2.5 OR crit GREATER 5.5)
  message(FATAL_ERROR "estimates far from the truth (204, 3, 4): ${mean} ${sigma} ${crit}")
endif()

# --results wrote the run's file: 87 CR LF lines, the same for the same seed.
if(NOT EXISTS ${results_file})
  message(FATAL_ERROR "--results wrote no file")
endif()
file(READ ${results_file} content HEX)
file(READ ${results_again} content_again HEX)
if(NOT content STREQUAL content_again)
  message(FATAL_ERROR "the same seed wrote different results files")
endif()
string(REGEX MATCHALL "0d0a" ends "${content}")
list(LENGTH ends nends)
if(NOT nends EQUAL 87)
  message(FATAL_ERROR "results file has ${nends} CR LF line ends")
endif()
run_sim(out code --runs 2 --results ${results_file})
if(NOT code EQUAL 2)
  message(FATAL_ERROR "--runs with --results was accepted")
endif()

# A study gives the same table on one thread as on two.
# Each writes one CSV row per run, in the order the runs finish.
run_sim(one code --runs 2 --seed 5 --threads 1 --csv ${WORK}/runs_one.csv)
run_sim(two code2 --runs 2 --seed 5 --threads 2 --csv ${WORK}/runs_two.csv)
if(NOT code EQUAL 0 OR NOT code2 EQUAL 0 OR NOT one STREQUAL two)
  message(FATAL_ERROR "study tables differ:\n${one}\n${two}")
endif()
# With lapses too: the same table on one thread as on two, another than
# without lapses.
run_sim(lapse_one code --runs 2 --seed 5 --threads 1 --lapse 0.2)
run_sim(lapse_two code2 --runs 2 --seed 5 --threads 2 --lapse 0.2)
if(NOT code EQUAL 0 OR NOT code2 EQUAL 0 OR NOT lapse_one STREQUAL lapse_two OR lapse_one STREQUAL one
   OR NOT lapse_one MATCHES "\nlapse 0\\.2 level 0\\.95: ")
  message(FATAL_ERROR "study tables with lapses:\n${lapse_one}\n${lapse_two}")
endif()
if(NOT one MATCHES "^runs 2 seeds 5\\.\\.6\n")
  message(FATAL_ERROR "study header: ${one}")
endif()
file(STRINGS ${WORK}/runs_one.csv csv_one)
file(STRINGS ${WORK}/runs_two.csv csv_two)
list(SORT csv_two)
list(SORT csv_one)
list(LENGTH csv_one ncsv)
list(GET csv_one 0 csv_seed5)
list(GET csv_one 1 csv_seed6)
list(GET csv_one 2 csv_header)
if(NOT ncsv EQUAL 3 OR NOT csv_one STREQUAL csv_two
   OR NOT csv_header MATCHES "^seed,TrueMean,TrueSigma,TrueCrtrn,EstMean,EstSigma,EstJND,EstCrtrn,Lapse,Level,EstMean_sd,EstMean_lo,EstMean_hi,"
   OR NOT csv_seed5 MATCHES "^5,200\\.0,4\\.0,3\\.0,[0-9.]+,[0-9.]+,[0-9.]+,[0-9.]+,0\\.0,0\\.95(,[0-9.]+)+$")
  message(FATAL_ERROR "per-run CSV:\n${csv_one}\n${csv_two}")
endif()

# --summarize: the table of the study from its CSV, digit for digit, also
# when the runs come from several files in any order.  A seed in two files
# (overlapping ranges) and a different observer are refused; a last row cut
# off (a job killed while writing) is left out with a note.
set(h "${csv_header}\n")
file(WRITE ${WORK}/part6.csv "${h}${csv_seed6}\n")
file(WRITE ${WORK}/part5.csv "${h}${csv_seed5}\n")
string(SUBSTRING "${csv_seed6}" 0 20 torn)
file(WRITE ${WORK}/torn.csv "${h}${csv_seed5}\n${torn}")
string(REPLACE "5,200.0,4.0,3.0," "7,201.0,4.0,3.0," other "${csv_seed5}")
file(WRITE ${WORK}/other.csv "${h}${other}\n")
string(REPLACE ",0.0,0.95," ",0.0,0.9," other_level "${csv_seed5}")
file(WRITE ${WORK}/level.csv "${h}${other_level}\n")
run_sim(merged code --summarize ${WORK}/part6.csv ${WORK}/part5.csv)
if(NOT code EQUAL 0 OR NOT merged STREQUAL one)
  message(FATAL_ERROR "merged table differs (${code} ${last_err}):\n${merged}\n${one}")
endif()
run_sim(only5 code --summarize ${WORK}/part5.csv)
run_sim(torn_table code2 --summarize ${WORK}/torn.csv)
if(NOT code2 EQUAL 0 OR NOT torn_table STREQUAL only5 OR NOT only5 MATCHES "^runs 1 seeds 5\\.\\.5\n"
   OR NOT last_err MATCHES "torn.csv:3: no line end, the unfinished row is left out")
  message(FATAL_ERROR "torn CSV (${code2} ${last_err}):\n${torn_table}\n${only5}")
endif()
foreach(case "runs_one.csv;part5.csv|seed 5 appears twice, in [^\n]*runs_one.csv:[23] and [^\n]*part5.csv:2"
             "part5.csv;other.csv|other.csv:2: another observer"
             "part6.csv;level.csv|level.csv:2: another level \\(0\\.9\\)"
             "results_file|simulated_results.txt:1: not a per-run CSV")
  string(REPLACE "|" ";" parts "${case}")
  list(POP_BACK parts pattern)
  list(TRANSFORM parts PREPEND ${WORK}/)
  list(TRANSFORM parts REPLACE "${WORK}/results_file" "${results_file}")
  run_sim(out code --summarize ${parts})
  if(NOT code EQUAL 2 OR NOT out STREQUAL "" OR NOT last_err MATCHES "^psi3-simulate: [^\n]*${pattern}")
    message(FATAL_ERROR "--summarize ${parts}: ${code} '${last_err}'")
  endif()
endforeach()
foreach(row Mean Sigma JND Criterion)
  if(NOT one MATCHES "\n${row} +[0-9.]+ +[0-9.]+ +-?[0-9.]+ +[0-9.]+ +[0-9.]+ +(0|50|100)\\.0 +(0|50|100)\\.0\n")
    message(FATAL_ERROR "no ${row} row with bias, RMSE, coverage and edge share in:\n${one}")
  endif()
endforeach()
if(NOT one MATCHES "\nlapse 0 level 0\\.95: ")
  message(FATAL_ERROR "no lapse and level in:\n${one}")
endif()

# psi3-analyze: the round trip gives the estimates psi3-simulate printed, to
# the last digit.
execute_process(COMMAND ${ANALYZE} ${results_file} OUTPUT_VARIABLE analyzed ERROR_VARIABLE err RESULT_VARIABLE code)
string(REGEX MATCH "EstMean[^\n]*\nEstSigma[^\n]*\nEstJND[^\n]*\nEstCrtrn[^\n]*\n" simulated_est "${first}")
string(REGEX MATCH "EstMean[^\n]*\nEstSigma[^\n]*\nEstJND[^\n]*\nEstCrtrn[^\n]*\n" analyzed_est "${analyzed}")
if(NOT code EQUAL 0 OR simulated_est STREQUAL "" OR NOT simulated_est STREQUAL analyzed_est)
  message(FATAL_ERROR "round trip differs (${code} ${err}):\n${simulated_est}---\n${analyzed}")
endif()
if(NOT analyzed MATCHES "\nMean \\(PSE\\) = 20[0-9][.,][0-9][0-9]pixels     Standard St.\\(St1\\) = 200pixels\nSigma = [0-9]+[.,][0-9][0-9]pixels   JND\\(75%\\) = [0-9]+[.,][0-9][0-9]pixels\nCriterion = [0-9]+[.,][0-9][0-9]pixels\nLevel 0\\.95\n")
  message(FATAL_ERROR "summary lines missing:\n${analyzed}")
endif()
# Then the SD and interval of each estimate; each interval holds its estimate.
set(spread_lines "")
foreach(p EstMean EstSigma EstJND EstCrtrn)
  if(NOT analyzed MATCHES "(^|\n)${p} ([0-9.]+)\n.*\n${p}_sd ([0-9.e-]+)\n${p}_lo ([0-9.]+)\n${p}_hi ([0-9.]+)\n")
    message(FATAL_ERROR "no SD and interval of ${p} in:\n${analyzed}")
  endif()
  if(CMAKE_MATCH_4 GREATER CMAKE_MATCH_2 OR CMAKE_MATCH_5 LESS CMAKE_MATCH_2 OR NOT CMAKE_MATCH_3 GREATER 0)
    message(FATAL_ERROR "${p}: ${CMAKE_MATCH_2} sd ${CMAKE_MATCH_3} not within ${CMAKE_MATCH_4}..${CMAKE_MATCH_5}")
  endif()
  string(APPEND spread_lines ",${CMAKE_MATCH_3},${CMAKE_MATCH_4},${CMAKE_MATCH_5}")
endforeach()
# A lower level gives a narrower interval.
execute_process(COMMAND ${ANALYZE} --level 0.5 ${results_file} OUTPUT_VARIABLE analyzed50 RESULT_VARIABLE code)
string(REGEX MATCH "\nEstMean_lo ([0-9.]+)\nEstMean_hi ([0-9.]+)\n" m "${analyzed}")
set(lo95 ${CMAKE_MATCH_1})
set(hi95 ${CMAKE_MATCH_2})
string(REGEX MATCH "\nLevel 0\\.5\n.*\nEstMean_lo ([0-9.]+)\nEstMean_hi ([0-9.]+)\n" m "${analyzed50}")
if(NOT code EQUAL 0 OR m STREQUAL "" OR NOT CMAKE_MATCH_1 GREATER lo95 OR NOT CMAKE_MATCH_2 LESS hi95)
  message(FATAL_ERROR "--level 0.5 (${code}):\n${analyzed50}")
endif()

# Help, bad options, unreadable and malformed files.
execute_process(COMMAND ${ANALYZE} --help OUTPUT_VARIABLE out RESULT_VARIABLE code)
if(NOT code EQUAL 0 OR NOT out MATCHES "Usage: psi3-analyze")
  message(FATAL_ERROR "psi3-analyze --help failed")
endif()
foreach(bad "--bogus;x" "" "--plot")
  execute_process(COMMAND ${ANALYZE} ${bad} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE code)
  if(NOT code EQUAL 2 OR NOT err MATCHES "^psi3-analyze: ")
    message(FATAL_ERROR "psi3-analyze '${bad}' gave ${code}: ${err}")
  endif()
endforeach()
set(missing ${WORK}/no_such_results.txt)
execute_process(COMMAND ${ANALYZE} ${missing} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE code)
if(NOT code EQUAL 2 OR NOT out STREQUAL "" OR NOT err MATCHES "no_such_results.txt: No such file or directory")
  message(FATAL_ERROR "missing file gave ${code}: '${out}' '${err}'")
endif()
set(broken ${WORK}/broken_results.txt)
file(READ ${results_file} good)
string(REPLACE "Series 2..." "Series 3..." bad_content "${good}")
file(WRITE ${broken} "${bad_content}")
execute_process(COMMAND ${ANALYZE} ${broken} ${results_file} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE code)
if(NOT code EQUAL 2 OR NOT err MATCHES "broken_results.txt:46: " OR out MATCHES "broken_results"
   OR NOT out MATCHES "==> [^\n]*simulated_results.txt <==\nEstMean")
  message(FATAL_ERROR "malformed file gave ${code}: '${out}' '${err}'")
endif()

# --plot writes a PNG (built with the GUI; else it is refused).
set(png ${WORK}/summary.png)
file(REMOVE ${png})
execute_process(COMMAND ${ANALYZE} --plot ${png} ${results_file} OUTPUT_QUIET ERROR_VARIABLE err RESULT_VARIABLE code)
if(PLOT)
  file(READ ${png} png_head LIMIT 8 HEX)
  if(NOT code EQUAL 0 OR NOT png_head STREQUAL "89504e470d0a1a0a")
    message(FATAL_ERROR "--plot failed: ${code} ${err}")
  endif()
elseif(NOT code EQUAL 2 OR NOT err MATCHES "--plot needs psi3-analyze built with the GUI" OR EXISTS ${png})
  message(FATAL_ERROR "--plot without the GUI: ${code} ${err}")
endif()

# --csv and --trials: tidy tables for R and pandas; a name with a comma is
# quoted, an unreadable file is left out with status 2.
# Results files do not record the display: their arcminute columns are empty.
set(arcmin_columns "EstMean_arcmin,EstSigma_arcmin,EstJND_arcmin,EstCrtrn_arcmin")
set(comma_name "${WORK}/with, comma.txt")
file(COPY_FILE ${results_file} ${comma_name})
execute_process(COMMAND ${ANALYZE} --csv ${results_file} ${broken} ${comma_name}
                OUTPUT_FILE ${WORK}/estimates.csv ERROR_VARIABLE err RESULT_VARIABLE code)
# The columns of each series' estimates and of the fit come last; each row's
# are numbers (p in thousandths), then left out for the comparisons below.
set(fit_columns "EstMean_edge,EstSigma_edge,EstJND_edge,EstCrtrn_edge,EstMean_s1,EstSigma_s1,EstJND_s1,EstCrtrn_s1,EstMean_s2,EstSigma_s2,EstJND_s2,EstCrtrn_s2,Deviance,Deviance_p")
function(without_fit_columns file out)
  file(STRINGS ${file} table)
  set(kept "")
  foreach(line IN LISTS table)
    if(line MATCHES "^file,")
      string(REPLACE ",${fit_columns}" "" cut "${line}")
    else()
      # (CMake's expressions have no {n}: nine numbers, then p.)
      set(number ",[0-9]+\\.[0-9]+")
      string(REGEX REPLACE ",[01],[01],[01],[01]${number}${number}${number}${number}${number}${number}${number}${number}${number},[01]\\.[0-9][0-9][0-9]$"
             "" cut "${line}")
    endif()
    if(cut STREQUAL line)
      message(FATAL_ERROR "--csv: no fit columns at the end of '${line}'")
    endif()
    list(APPEND kept "${cut}")
  endforeach()
  set(${out} "${kept}" PARENT_SCOPE)
endfunction()
without_fit_columns(${WORK}/estimates.csv estimates)
string(REGEX MATCH "EstMean ([^\n]*)\nEstSigma ([^\n]*)\nEstJND ([^\n]*)\nEstCrtrn ([^\n]*)\n" m "${analyzed}")
set(values "${CMAKE_MATCH_1},${CMAKE_MATCH_2},${CMAKE_MATCH_3},${CMAKE_MATCH_4}")
if(NOT code EQUAL 2 OR NOT err MATCHES "broken_results.txt:46: "
   OR NOT estimates STREQUAL "file,EstMean,EstSigma,EstJND,EstCrtrn,Level,EstMean_sd,EstMean_lo,EstMean_hi,EstSigma_sd,EstSigma_lo,EstSigma_hi,EstJND_sd,EstJND_lo,EstJND_hi,EstCrtrn_sd,EstCrtrn_lo,EstCrtrn_hi,${arcmin_columns};${results_file},${values},0.95${spread_lines},,,,;\"${comma_name}\",${values},0.95${spread_lines},,,,")
  message(FATAL_ERROR "--csv gave ${code} '${err}':\n${estimates}")
endif()
execute_process(COMMAND ${ANALYZE} --trials ${results_file} ${comma_name}
                OUTPUT_FILE ${WORK}/trials.csv RESULT_VARIABLE code)
file(STRINGS ${WORK}/trials.csv trials)
list(LENGTH trials ntrials)
list(GET trials 1 trial1)
# The results file has the locale's decimal mark; the table always a '.'.
string(REGEX MATCH "\n +1 +(-?[01]) +([0-9]+) +([0-9]+)[.,](000)" rec1 "${good}")
if(NOT code EQUAL 0 OR NOT ntrials EQUAL 161
   OR NOT trial1 STREQUAL "${results_file},1,1,${CMAKE_MATCH_2},${CMAKE_MATCH_3}.${CMAKE_MATCH_4},${CMAKE_MATCH_1}")
  message(FATAL_ERROR "--trials gave ${code}, ${ntrials} lines, first '${trial1}' for '${rec1}'")
endif()

# pandas.read_csv reads all three with the expected columns and types.
execute_process(COMMAND ${PYTHON} ${CSV_CHECK} estimates=${WORK}/estimates.csv:2 trials=${WORK}/trials.csv:160
                runs=${WORK}/runs_one.csv:2
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE code)
if(NOT code EQUAL 0)
  message(FATAL_ERROR "the CSV tables do not load as expected: ${out}${err}")
endif()

# --report: a PDF with a page per run (two simulated runs and a trial data
# file) whose tables show the numbers of --csv.
if(PLOT)
  # One of them in a folder with a long path: the page must still name the file.
  string(REPEAT "a-long-folder-name-" 12 long_folder)
  file(MAKE_DIRECTORY ${WORK}/${long_folder}/${long_folder})
  set(results_seed10 ${WORK}/${long_folder}/${long_folder}/simulated_results_seed10.txt)
  run_sim(out code --mean 196 --sigma 5 --criterion 4 --seed 10 --results ${results_seed10})
  execute_process(COMMAND ${PYTHON} ${REPORT_CHECK} ${ANALYZE} ${WORK}/report ${VALID} ${results_file} ${results_seed10}
                  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE code)
  if(NOT code EQUAL 0)
    message(FATAL_ERROR "--report: ${out}${err}")
  endif()
endif()

# A finished experiment's trial data file, made from the trials of the results
# file (series 1, then series 2), with the session file of an earlier version
# (which ran the default): psi3-analyze gives the same estimates, with LF and
# with CR LF line ends.  A header with a column missing or added is refused as
# trial data, not as a damaged results file.  Without its session file and
# column description, the procedure it ran cannot be known: refused, unless
# --procedure says it.
set(rows "trial,series,record,ix,x_value,answer,response_ms,standard_ms,comparison_ms,time")
set(trial 0)
foreach(line IN LISTS trials)
  if(line MATCHES "^${results_file},([12]),([0-9]+),([0-9]+),[0-9.]+,(-?[01])$")
    math(EXPR trial "${trial} + 1")
    math(EXPR x "170 + 2 * ${CMAKE_MATCH_3}")
    string(APPEND rows "\n${trial},${CMAKE_MATCH_1},${CMAKE_MATCH_2},${CMAKE_MATCH_3},${x},${CMAKE_MATCH_4},"
                       "812.500,2000.013,2000.007,2026-12-15T09:13:01.000+01:00")
  endif()
endforeach()
string(REPLACE "\n" "\r\n" rows_crlf "${rows}")
file(WRITE ${WORK}/trials_lf.csv "${rows}\n")
file(WRITE ${WORK}/trials_crlf.csv "${rows_crlf}\r\n")
string(REPLACE ",time\n" ",time,extra\n" extra_column "${rows}\n")
string(REPLACE "answer,response_ms" "answer" missing_column "${rows}\n")
file(WRITE ${WORK}/trials_extra.csv "${extra_column}")
file(WRITE ${WORK}/trials_missing.csv "${missing_column}")
foreach(data trials_lf trials_crlf)
  file(REMOVE ${WORK}/${data}.session)
  execute_process(COMMAND ${ANALYZE} ${WORK}/${data}.csv OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE code)
  if(NOT code EQUAL 2 OR NOT out STREQUAL "" OR NOT err MATCHES "${data}.csv: the procedure it ran cannot be known: [^\n]*--procedure")
    message(FATAL_ERROR "${data}.csv without its session file gave ${code} '${err}':\n${out}")
  endif()
  execute_process(COMMAND ${ANALYZE} --procedure ${PROCEDURES}/default.json ${WORK}/${data}.csv
                  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE code)
  string(REGEX REPLACE "^analysed under the procedure default [^\n]*\nmodel: [^\n]*\n" "" estimates "${out}")
  if(NOT code EQUAL 0 OR estimates STREQUAL out OR NOT estimates STREQUAL analyzed OR NOT err MATCHES "given with --procedure")
    message(FATAL_ERROR "${data}.csv with --procedure gave ${code} '${err}':\n${out}---\n${analyzed}")
  endif()
  string(REPEAT "1" 40 ones)
  string(REPEAT "2" 40 twos)
  file(WRITE ${WORK}/${data}.session "# psi3 trial data session\nversion=test\nstarted=2026-12-15T09:13:01.000+01:00\n"
       "series_order=${ones}${twos}\nscreen_width_px=1920\nscreen_height_px=1080\nlogical_dpi=96\n"
       "participant=\nsession=\nstatus=complete\n")
  execute_process(COMMAND ${ANALYZE} ${WORK}/${data}.csv OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE code)
  if(NOT trial EQUAL 80 OR NOT code EQUAL 0 OR NOT out STREQUAL analyzed)
    message(FATAL_ERROR "${data}.csv (${trial} rows) gave ${code} '${err}':\n${out}---\n${analyzed}")
  endif()
endforeach()
foreach(data trials_extra trials_missing)
  execute_process(COMMAND ${ANALYZE} ${WORK}/${data}.csv OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE code)
  if(NOT code EQUAL 2 OR NOT out STREQUAL "" OR NOT err MATCHES "^[^\n]*${data}.csv:1: [^\n]*trial data")
    message(FATAL_ERROR "${data}.csv gave ${code} '${err}'")
  endif()
endforeach()

# With --plot, psi3-analyze starts Qt, which sets the locale from the
# environment; what it prints and reads stays the same.
if(PLOT)
  foreach(input ${results_file} ${WORK}/trials_crlf.csv)
    foreach(format "" "--csv" "--trials")
      execute_process(COMMAND ${ANALYZE} ${format} ${input} OUTPUT_VARIABLE plain RESULT_VARIABLE code)
      execute_process(COMMAND ${ANALYZE} ${format} --plot ${WORK}/with_plot.png ${input}
                      OUTPUT_VARIABLE with_plot ERROR_VARIABLE err RESULT_VARIABLE code2)
      if(NOT code EQUAL 0 OR NOT code2 EQUAL 0 OR NOT plain STREQUAL with_plot)
        message(FATAL_ERROR "psi3-analyze ${format} ${input} prints differently with --plot (${code2} ${err}):\n"
                            "${plain}---\n${with_plot}")
      endif()
    endforeach()
  endforeach()
endif()

# File names that a spreadsheet would take for formulas are written as text;
# numbers stay numbers.
set(formulas "=1+2.txt" "-2.txt" "@x.txt" "+x.txt")
foreach(name IN LISTS formulas)
  file(COPY_FILE ${results_file} "${WORK}/${name}")
endforeach()
execute_process(COMMAND ${ANALYZE} --csv -- ${formulas} WORKING_DIRECTORY ${WORK}
                OUTPUT_FILE ${WORK}/formulas.csv ERROR_VARIABLE err RESULT_VARIABLE code)
without_fit_columns(${WORK}/formulas.csv cells)
set(row "${values},0.95${spread_lines},,,,")
if(NOT code EQUAL 0 OR NOT cells STREQUAL "file,EstMean,EstSigma,EstJND,EstCrtrn,Level,EstMean_sd,EstMean_lo,EstMean_hi,EstSigma_sd,EstSigma_lo,EstSigma_hi,EstJND_sd,EstJND_lo,EstJND_hi,EstCrtrn_sd,EstCrtrn_lo,EstCrtrn_hi,${arcmin_columns};\"'=1+2.txt\",${row};\"'-2.txt\",${row};\"'@x.txt\",${row};\"'+x.txt\",${row}")
  message(FATAL_ERROR "--csv with formula-like names gave ${code} '${err}':\n${cells}")
endif()
execute_process(COMMAND ${PYTHON} ${CSV_CHECK} estimates=${WORK}/formulas.csv:4
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE code)
if(NOT code EQUAL 0)
  message(FATAL_ERROR "formulas.csv does not load as expected: ${out}${err}")
endif()

# --trial-data: each run also as the files of a finished session (trial data,
# session file, column description), written by the program's writer.  The
# runs are those without it, digit for digit; psi3-analyze reads the
# estimates back, and gives them in arcminutes for the display given
# (checked against values computed by hand, with the files' contents, by
# trialdata_check.py).
set(tdir ${WORK}/trial_data)
file(REMOVE_RECURSE ${tdir})
file(MAKE_DIRECTORY ${tdir}/one ${tdir}/study)
run_sim(with_data code --mean 204 --sigma 3 --criterion 4 --seed 9 --trial-data ${tdir}/one --session 2
        --screen-width-px 1920 --screen-width-mm 531 --viewing-distance-cm 57)
file(GLOB data_one ${tdir}/one/psi3-sub-sim9-ses-2-*.csv)
file(GLOB all_one ${tdir}/one/*)
list(LENGTH all_one nfiles)
if(NOT code EQUAL 0 OR NOT with_data STREQUAL first OR NOT nfiles EQUAL 3 OR NOT data_one)
  message(FATAL_ERROR "--trial-data (${code} ${last_err}) wrote ${all_one}, printed:\n${with_data}")
endif()
execute_process(COMMAND ${ANALYZE} ${data_one} OUTPUT_FILE ${tdir}/analyzed.txt ERROR_VARIABLE err
                RESULT_VARIABLE code)
execute_process(COMMAND ${ANALYZE} --csv ${data_one} OUTPUT_FILE ${tdir}/analyzed.csv ERROR_VARIABLE err2
                RESULT_VARIABLE code2)
file(READ ${tdir}/analyzed.txt analyzed_data)
string(LENGTH "${analyzed}" n)
string(SUBSTRING "${analyzed_data}" 0 ${n} head)
string(SUBSTRING "${analyzed_data}" ${n} -1 tail)
if(NOT code EQUAL 0 OR NOT code2 EQUAL 0 OR NOT err STREQUAL "" OR NOT err2 STREQUAL ""
   OR NOT head STREQUAL analyzed
   OR NOT tail MATCHES "^EstMean_arcmin [0-9.]+\nEstSigma_arcmin [0-9.]+\nEstJND_arcmin [0-9.]+\nEstCrtrn_arcmin [0-9.]+\n$")
  message(FATAL_ERROR "psi3-analyze of the trial data (${code} ${err}):\n${analyzed_data}---\n${analyzed}")
endif()
execute_process(COMMAND ${PYTHON} ${CMAKE_CURRENT_LIST_DIR}/trialdata_check.py ${data_one} ${tdir}/analyzed.txt
                ${tdir}/analyzed.csv 204 3 4 9 2 1920 531 57
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE code)
if(NOT code EQUAL 0)
  message(FATAL_ERROR "--trial-data files: ${out}${err}")
endif()

# A study writes each run's files; without a display the arcminutes are
# empty, and psi3-analyze says why on stderr.
run_sim(study_data code --runs 2 --seed 5 --threads 2 --trial-data ${tdir}/study)
file(GLOB data5 ${tdir}/study/psi3-sub-sim5-2*.csv)
file(GLOB data6 ${tdir}/study/psi3-sub-sim6-2*.csv)
if(NOT code EQUAL 0 OR NOT study_data STREQUAL one OR NOT data5 OR NOT data6)
  message(FATAL_ERROR "--runs with --trial-data (${code} ${last_err}):\n${study_data}")
endif()
execute_process(COMMAND ${ANALYZE} --csv ${data5} ${data6} OUTPUT_VARIABLE study_csv ERROR_VARIABLE err
                RESULT_VARIABLE code)
string(REPLACE "\n" ";" study_csv "${study_csv}")
set(estimates_ok TRUE)
foreach(pair "1;${csv_seed5}" "2;${csv_seed6}")
  list(GET pair 0 i)
  list(GET pair 1 run_row)
  list(GET study_csv ${i} analyzed_row)
  string(REPLACE "," ";" run_fields "${run_row}")
  string(REPLACE "," ";" analyzed_fields "${analyzed_row}")
  list(SUBLIST run_fields 4 4 run_est)
  list(SUBLIST analyzed_fields 1 4 analyzed_est)
  # No arcminutes: four empty cells before the fit's ten numbers.
  if(NOT run_est STREQUAL analyzed_est OR NOT analyzed_row MATCHES ",,,,,[0-9][^,]*(,[0-9][^,]*)+$")
    set(estimates_ok FALSE)
  endif()
endforeach()
string(REGEX MATCHALL "no arcminutes: the screen size in pixels is not recorded\n" why "${err}")
list(LENGTH why nwhy)
if(NOT code EQUAL 0 OR NOT estimates_ok OR NOT nwhy EQUAL 2)
  message(FATAL_ERROR "psi3-analyze --csv of the study's trial data (${code} '${err}'):\n${study_csv}\n"
                      "runs: ${csv_seed5}\n${csv_seed6}")
endif()
