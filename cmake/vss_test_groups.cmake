# The tests of a GoogleTest binary, registered with CTest in groups: each
# group is up to VSS_TEST_GROUP_SIZE tests of one suite, run by one start of
# the binary. A sanitizer build's test binary costs a quarter of a second to
# start and end (its checks' tables are registered at start and searched for
# leaks at exit), which one process per test paid some nine hundred times.
# A group is named after its suite, with the part's number where the suite
# has more than one ("Suite.part2"); to run one test alone, run the binary
# with --gtest_filter=Suite.Test.
#
# The list is read from the binary when CTest runs (as gtest_discover_tests'
# PRE_TEST mode does), so a rebuilt binary is listed again.
set(VSS_TEST_GROUP_SIZE 8 CACHE STRING "Tests of one suite run by one start of a test binary")

function(vss_discover_test_groups target)
  cmake_parse_arguments(ARG "" "" "ENVIRONMENT;ENVIRONMENT_MODIFICATION" ${ARGN})
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_groups_include.cmake")
  set(groups_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_groups.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"set(vss_test_executable [==[$<TARGET_FILE:${target}>]==])
set(vss_test_target [==[${target}]==])
set(vss_test_groups_file [==[${groups_file}]==])
set(vss_test_working_directory [==[${CMAKE_CURRENT_BINARY_DIR}]==])
set(vss_test_group_size [==[${VSS_TEST_GROUP_SIZE}]==])
set(vss_test_environment [==[${ARG_ENVIRONMENT}]==])
set(vss_test_environment_modification [==[${ARG_ENVIRONMENT_MODIFICATION}]==])
include([==[${CMAKE_SOURCE_DIR}/cmake/vss_test_groups_list.cmake]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
