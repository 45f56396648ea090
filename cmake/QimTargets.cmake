# qim_add_component(<name> SOURCES <file>... [LINK <target>...])
#
# One folder's object library, qim_<name>. Others link qim::<name>, which brings along the objects
# of this folder and of everything below it.
function(qim_add_component name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;LINK")
  add_library(qim_${name} OBJECT ${arg_SOURCES})
  target_include_directories(qim_${name} PUBLIC "${PROJECT_SOURCE_DIR}"
                                                "${PROJECT_SOURCE_DIR}/include")
  target_link_libraries(qim_${name} PUBLIC ${arg_LINK})

  add_library(qim_${name}_objects INTERFACE)
  target_link_libraries(qim_${name}_objects INTERFACE qim_${name} $<TARGET_OBJECTS:qim_${name}>)
  add_library(qim::${name} ALIAS qim_${name}_objects)
endfunction()

# qim_add_test(<name> SOURCES <file>... [LINK <target>...])
#
# A GoogleTest program, <name>_test, whose cases CTest runs one per process under the label <name>.
function(qim_add_test name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;LINK")
  add_executable(${name}_test ${arg_SOURCES})
  target_link_libraries(${name}_test PRIVATE ${arg_LINK} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
                       PROPERTIES LABELS ${name})
endfunction()

# qim_test_without_avx(<name> [FILTER <GoogleTest filter>])
#
# Runs the program of qim_add_test(<name>) once more, as the test <name>.WithoutAvx, on an emulated
# processor that has no AVX: an AVX instruction that has leaked into shared code ends it. Does
# nothing on arm64, or under the sanitizers, which do not run in the emulator.
function(qim_test_without_avx name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "FILTER" "")
  if(NOT QIM_X86_64 OR QIM_SANITIZERS)
    return()
  endif()
  if(arg_FILTER)
    set(filter "--gtest_filter=${arg_FILTER}")
  endif()
  add_test(NAME ${name}.WithoutAvx
           COMMAND qemu-x86_64 -cpu Nehalem $<TARGET_FILE:${name}_test> ${filter})
  set_tests_properties(${name}.WithoutAvx PROPERTIES LABELS ${name}
                       FAIL_REGULAR_EXPRESSION "Running 0 tests")
endfunction()

# qim_add_fixtures(<target> <script>)
#
# Runs a script built on tests/support/onnx_fixture.py before <target>, a program of the current
# folder. The models land in "fixtures" beside the program, where Fixture(name) reads them.
function(qim_add_fixtures target script)
  get_filename_component(script "${script}" ABSOLUTE)
  get_filename_component(name "${script}" NAME_WE)
  set(stamp "${CMAKE_CURRENT_BINARY_DIR}/${target}_${name}.stamp")
  set(support "${PROJECT_SOURCE_DIR}/tests/support")
  set(tools "${PROJECT_SOURCE_DIR}/tools")
  add_custom_command(
    OUTPUT "${stamp}"
    COMMAND "${CMAKE_COMMAND}" -E env "PYTHONPATH=${support}:${tools}"
            /usr/bin/python3 -B "${script}" "${CMAKE_CURRENT_BINARY_DIR}/fixtures"
    COMMAND "${CMAKE_COMMAND}" -E touch "${stamp}"
    DEPENDS "${script}" "${support}/onnx_fixture.py" "${tools}/pack_model.py"
    COMMENT "Generating the models of ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE "${stamp}")
endfunction()
