# Builds the consumer project (project/) against the installed package with one compiler and
# runs what it built. cmake -DCOMPILER=<c++ compiler> -DPREFIX=<install prefix>
#   -DEXAMPLES=<examples folder> -DWORK=<build folder> -DFLAGS=<compile flags> -P check.cmake
# A compiler that is not installed skips the test: "SKIPPED: ..." (scripts/setup-deps.sh
# installs both g++ and clang).
find_program(compiler NAMES ${COMPILER})
if(NOT compiler)
  message("SKIPPED: ${COMPILER} is not installed (scripts/setup-deps.sh installs it)")
  return()
endif()

function(step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK})
get_filename_component(project ${CMAKE_CURRENT_LIST_DIR}/project ABSOLUTE)
step("configure" ${CMAKE_COMMAND} -S ${project} -B ${WORK} -G "Unix Makefiles"
     -DCMAKE_CXX_COMPILER=${compiler} -DCMAKE_PREFIX_PATH=${PREFIX}
     -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS=${FLAGS}" -DRY_EXAMPLES_DIR=${EXAMPLES})
step("build" ${CMAKE_COMMAND} --build ${WORK} -j 2)
step("the pool job" ${WORK}/my_program)
step("the channel example" ${WORK}/channel)
message("${COMPILER}: the consumer built and ran: ${output}")
