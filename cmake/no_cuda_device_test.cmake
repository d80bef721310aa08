# A program of a CUDA build run where the GPU cannot be had: it must stop at the device set-up with one
# "Error: ..." line and exit status 1 (no crash, no silent fallback to the CPU, no output file).
#   cmake -DPROGRAM=<program> -DARGS=<arguments before the device index, separated by |>
#         -DOUTPUT=<file it must not write> -P no_cuda_device_test.cmake
# On a machine without a GPU, device 0 must give "Error: no CUDA device ..."; on a machine with one, device 0
# runs (the test then reports itself skipped). Device 1000 exists nowhere and must fail everywhere.

string(REPLACE "|" ";" ARGS "${ARGS}")

function(run_program device out_var status_var)
  execute_process(COMMAND ${PROGRAM} ${ARGS} ${device}
                  OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE status TIMEOUT 120)
  set(${out_var} "${output}${errors}" PARENT_SCOPE)
  set(${status_var} "${status}" PARENT_SCOPE)
endfunction()

function(expect_stopped_at_device_setup output status device what)
  if(NOT status STREQUAL "1")
    message(FATAL_ERROR "device ${device}: exit status '${status}', expected 1. Output:\n${output}")
  endif()
  if(NOT output MATCHES "CUDA_DEIVCE_INDEX ${device}\n")
    message(FATAL_ERROR "device ${device}: no 'CUDA_DEIVCE_INDEX ${device}' line. Output:\n${output}")
  endif()
  if(NOT output MATCHES "\nError: ${what}[^\n]*\n$")
    message(FATAL_ERROR "device ${device}: the output does not end with 'Error: ${what}...'. Output:\n${output}")
  endif()
  if(output MATCHES "Setting up CUDA device")
    message(FATAL_ERROR "device ${device}: the set-up went on after the failure. Output:\n${output}")
  endif()
  if(EXISTS "${OUTPUT}")
    message(FATAL_ERROR "device ${device}: ${OUTPUT} was written")
  endif()
endfunction()

file(REMOVE "${OUTPUT}")
run_program(1000 output status)
if(output MATCHES "Error: no CUDA device")
  expect_stopped_at_device_setup("${output}" "${status}" 1000 "no CUDA device")
  run_program(0 output status)
  expect_stopped_at_device_setup("${output}" "${status}" 0 "no CUDA device")
  message(STATUS "no CUDA device: both runs stopped with exit status 1")
else()
  expect_stopped_at_device_setup("${output}" "${status}" 1000 "CUDA device 1000 does not exist")
  message(STATUS "SKIPPED: this machine has a CUDA device, so only the missing device index was tested")
endif()
