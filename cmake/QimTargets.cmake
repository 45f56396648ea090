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
