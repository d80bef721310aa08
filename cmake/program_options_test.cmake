# Runs every program with --version, with --help and with no argument, and checks the output and the exit
# status of each: one row per program below.
#   cmake -DPROGRAMS=<name>=<path>|... -DVERSION=<x.y.z> -P program_options_test.cmake
# The first line printed without arguments is the program's usage message, with exit status 2.
cmake_minimum_required(VERSION 3.18)
set(no_argument_line_Kelvane_import "Please specify the input and output path... exit")
set(no_argument_line_Kelvane_init "Please specify the SFM file path and PLY output path... exit")
set(no_argument_line_Kelvane_refine
    "Please specify the paths of SFM file, initial PLY file and output PLY file... exit")
set(no_argument_line_Kelvane_synth "Error: --out DIR is required")
set(no_argument_line_Kelvane_eval "Error: two PLY files are needed: the mesh and the true mesh")
set(no_argument_line_Kelvane_render "Error: no mesh given")
set(no_argument_line_Kelvane_split "Error: a scene file and an output folder are needed")
set(no_argument_line_Kelvane_merge "Error: a manifest and an output PLY file are needed")
set(rows Kelvane_import Kelvane_init Kelvane_refine Kelvane_synth Kelvane_eval Kelvane_render Kelvane_split
         Kelvane_merge)
# A build of some of the programs only names them (-DONLY=<name>|...): those are then the rows to check.
if(DEFINED ONLY)
  string(REPLACE "|" ";" only "${ONLY}")
  foreach(name ${only})
    if(NOT name IN_LIST rows)
      message(FATAL_ERROR "${name}: no row in the table of this test")
    endif()
  endforeach()
  set(rows ${only})
endif()

set(failures "")
macro(fail text)
  string(APPEND failures "  ${text}\n")
endmacro()

# Runs <path> with the arguments after it; sets status and out (stdout, one string).
function(run_program path)
  execute_process(COMMAND ${path} ${ARGN} RESULT_VARIABLE code OUTPUT_VARIABLE text ERROR_VARIABLE err
                  TIMEOUT 30)
  set(status "${code}" PARENT_SCOPE)
  set(out "${text}" PARENT_SCOPE)
endfunction()

string(REPLACE "|" ";" programs "${PROGRAMS}")
set(tested "")
foreach(entry ${programs})
  string(REGEX MATCH "^([^=]+)=(.+)$" matched "${entry}")
  set(name "${CMAKE_MATCH_1}")
  set(path "${CMAKE_MATCH_2}")
  list(APPEND tested ${name})
  if(NOT name IN_LIST rows)
    fail("${name}: no row in the table of this test")
    continue()
  endif()

  run_program(${path} --version)
  if(NOT status STREQUAL "0" OR NOT out STREQUAL "${name} ${VERSION}\n")
    fail("${name} --version: status ${status}, output '${out}' (expected status 0, '${name} ${VERSION}')")
  endif()

  foreach(help --help -h)
    run_program(${path} ${help})
    string(REGEX MATCH "^Usage: ${name} [^\n]*\n" usage "${out}")
    if(NOT status STREQUAL "0" OR NOT usage)
      fail("${name} ${help}: status ${status}, output '${out}' (expected status 0, 'Usage: ${name} ...')")
    endif()
  endforeach()

  run_program(${path})
  string(FIND "${out}" "\n" end)
  string(SUBSTRING "${out}" 0 ${end} first_line)
  if(NOT status STREQUAL "2" OR NOT first_line STREQUAL "${no_argument_line_${name}}")
    fail("${name} without arguments: status ${status}, first line '${first_line}' (expected status 2, "
         "'${no_argument_line_${name}}')")
  endif()
endforeach()
foreach(name ${rows})
  if(NOT name IN_LIST tested)
    fail("${name}: not built, or not given to this test")
  endif()
endforeach()

if(failures)
  message(FATAL_ERROR "Program options:\n${failures}")
endif()
list(LENGTH tested count)
message(STATUS "${count} programs: --version, --help, -h and the usage message checked")
