# Installs the build into a fresh prefix and checks that the prefix holds the programs in bin/ and nothing
# else, and that each installed program runs (--version prints its name and the project version).
#   cmake -DBUILD_DIR=<build> -DPREFIX_PARENT=<folder> -DPROGRAMS=<name>|... -DVERSION=<x.y.z>
#         -P install_test.cmake
cmake_minimum_required(VERSION 3.18)
string(RANDOM LENGTH 8 tag)
set(prefix "${PREFIX_PARENT}/install_test_${tag}")
file(REMOVE_RECURSE "${prefix}")

execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}" RESULT_VARIABLE code
                OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT code STREQUAL "0")
  file(REMOVE_RECURSE "${prefix}")
  message(FATAL_ERROR "cmake --install failed (${code}):\n${out}${err}")
endif()

set(failures "")
string(REPLACE "|" ";" programs "${PROGRAMS}")
set(expected "")
foreach(name ${programs})
  list(APPEND expected "bin/${name}")
  set(path "${prefix}/bin/${name}")
  if(NOT EXISTS "${path}")
    string(APPEND failures "  ${name} is not in ${prefix}/bin\n")
    continue()
  endif()
  execute_process(COMMAND "${path}" --version RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err
                  TIMEOUT 30)
  if(NOT code STREQUAL "0" OR NOT out STREQUAL "${name} ${VERSION}\n")
    string(APPEND failures "  installed ${name} --version: status ${code}, output '${out}${err}'\n")
  endif()
endforeach()
file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE "${prefix}" "${prefix}/*")
list(SORT installed)
list(SORT expected)
if(NOT installed STREQUAL expected)
  string(APPEND failures "  the prefix holds '${installed}', expected '${expected}'\n")
endif()
file(REMOVE_RECURSE "${prefix}")

if(failures)
  message(FATAL_ERROR "Install:\n${failures}")
endif()
list(LENGTH programs count)
message(STATUS "${count} programs installed into bin/ and run from there")
