# Small helpers shared by every folder.

# ry_library(NAME <target> [SOURCES ...] [HEADERS_DIR <dir>] [LIBS ...])
# A static library (or an interface library when it has no sources) whose public headers live
# under HEADERS_DIR (default: the folder itself) and are included as <folder/file.h> from the
# top of the tree.
set(RY_INSTALL_TARGETS "" CACHE INTERNAL "")
function(ry_library)
  cmake_parse_arguments(A "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(A_SOURCES)
    add_library(${A_NAME} STATIC ${A_SOURCES})
    target_include_directories(${A_NAME} PUBLIC
      $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/ryframework>)
    target_link_libraries(${A_NAME} PUBLIC ${A_LIBS})
    target_compile_features(${A_NAME} PUBLIC cxx_std_20)
  else()
    add_library(${A_NAME} INTERFACE)
    target_include_directories(${A_NAME} INTERFACE
      $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/ryframework>)
    target_link_libraries(${A_NAME} INTERFACE ${A_LIBS})
    target_compile_features(${A_NAME} INTERFACE cxx_std_20)
  endif()
  set(RY_INSTALL_TARGETS ${RY_INSTALL_TARGETS} ${A_NAME} CACHE INTERNAL "")
endfunction()

# ry_test(NAME <binary> SOURCES ... [LIBS ...] [TIMEOUT seconds] [LABELS ...])
# One GoogleTest binary; every test case becomes its own CTest test so a failure names it.
function(ry_test)
  if(NOT RY_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  add_executable(${A_NAME} ${A_SOURCES})
  target_link_libraries(${A_NAME} PRIVATE ${A_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${A_NAME}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "${A_LABELS}")
endfunction()

# ry_tests_in_folder(PREFIX <prefix> LIBS ...)
# Every <name>_test.cpp of the calling folder becomes the test binary <prefix>_<name>_test.
function(ry_tests_in_folder)
  cmake_parse_arguments(A "" "PREFIX;TIMEOUT" "LIBS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(t ${tests})
    get_filename_component(n ${t} NAME_WE)
    ry_test(NAME ${A_PREFIX}_${n} SOURCES ${t} LIBS ${A_LIBS} TIMEOUT ${A_TIMEOUT})
  endforeach()
endfunction()

# ry_python_test_cases(<script> <var>)
# Sets <var> to the unittest cases of a script, each as Class.method: every `def test_...`
# method with the class it is written in.
function(ry_python_test_cases script var)
  set(class "")
  set(cases "")
  file(STRINGS ${script} lines REGEX "^class [A-Za-z]+\\(|^    def test_")
  foreach(line ${lines})
    if(line MATCHES "^class ([A-Za-z]+)\\(")
      set(class ${CMAKE_MATCH_1})
    elseif(line MATCHES "^    def (test_[a-z0-9_]+)")
      list(APPEND cases ${class}.${CMAKE_MATCH_1})
    endif()
  endforeach()
  set(${var} ${cases} PARENT_SCOPE)
endfunction()

# ry_python_tests(PREFIX <prefix> SCRIPTS <file.py> ... [ARGS ...] [ENVIRONMENT ...] [TIMEOUT s])
# Each `def test_...` method of each unittest script becomes its own CTest test
# <prefix>.<module>.<method>, run as `python3 <script> ARGS... <Class>.<method>` from the
# script's folder. A script that skips its case prints "OK (skipped=...)"; CTest shows it skipped.
function(ry_python_tests)
  if(NOT RY_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "PREFIX;TIMEOUT" "SCRIPTS;ARGS;ENVIRONMENT" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  foreach(script ${A_SCRIPTS})
    get_filename_component(module ${script} NAME_WE)
    get_filename_component(folder ${script} DIRECTORY)
    ry_python_test_cases(${script} cases)
    foreach(case ${cases})
      string(REGEX REPLACE "^[A-Za-z]+\\." "" name "${case}")
      add_test(NAME ${A_PREFIX}.${module}.${name}
        COMMAND Python3::Interpreter ${script} ${A_ARGS} ${case}
        WORKING_DIRECTORY ${folder})
      set_tests_properties(${A_PREFIX}.${module}.${name} PROPERTIES TIMEOUT ${A_TIMEOUT}
        SKIP_REGULAR_EXPRESSION "OK \\(skipped="
        ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1;${A_ENVIRONMENT}")
    endforeach()
  endforeach()
endfunction()
