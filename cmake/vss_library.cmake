# Fixtures every test binary shares (scratch directories, file builders,
# the runner of the Python checkers).
# Built once, after setup-core exists; see vss_test_support().
set(VSS_SHARED_TEST_SUPPORT "${CMAKE_SOURCE_DIR}/setup-core/tests/support/temp_dir.cpp"
                            "${CMAKE_SOURCE_DIR}/setup-core/tests/support/python_script.cpp"
                            "${CMAKE_SOURCE_DIR}/setup-core/tests/support/installed_prefix.cpp")

# Compiles a target's sources in batches of VSS_UNITY_BATCH_SIZE files, one
# compiler run per batch: the standard library and the test framework are
# read and instantiated once per batch instead of once per file, which is
# most of what compiling a test file costs under the sanitizers.
function(vss_unity_build target)
  if(VSS_UNITY_BATCH_SIZE GREATER 1)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VSS_UNITY_BATCH_SIZE})
  endif()
endfunction()

function(vss_test_support)
  if(VSS_TESTS AND NOT TARGET vss_test_support)
    add_library(vss_test_support STATIC "${VSS_SHARED_TEST_SUPPORT}")
    vss_unity_build(vss_test_support)
    target_include_directories(vss_test_support PUBLIC "${CMAKE_SOURCE_DIR}/setup-core/tests")
    target_link_libraries(vss_test_support PUBLIC setup_core GTest::gtest)
    target_compile_definitions(vss_test_support PRIVATE VSS_SOURCE_DIR="${VSS_SOURCE_DIR}")
  endif()
endfunction()

# One library per subsystem group: sources under src/, public headers under
# include/, tests named *_test.cpp under tests/ built into one test binary.
function(vss_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp")
  add_library(${name} STATIC ${sources})
  vss_unity_build(${name})
  target_include_directories(${name} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include"
                                     PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  if(VSS_TESTS)
    file(GLOB_RECURSE tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp")
    file(GLOB_RECURSE test_support CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/support/*.cpp")
    list(REMOVE_ITEM test_support ${VSS_SHARED_TEST_SUPPORT})
    if(tests)
      add_executable(${name}_tests ${tests} ${test_support})
      vss_unity_build(${name}_tests)
      target_include_directories(${name}_tests PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src"
                                                       "${CMAKE_CURRENT_SOURCE_DIR}/tests")
      vss_test_support()
      target_link_libraries(${name}_tests PRIVATE ${name} vss_test_support GTest::gtest GTest::gtest_main)
      target_compile_definitions(${name}_tests PRIVATE
        VSS_TESTDATA_DIR="${VSS_TESTDATA_DIR}"
        VSS_SOURCE_DIR="${VSS_SOURCE_DIR}")
      vss_discover_test_groups(${name}_tests
        ENVIRONMENT "VSS_SOURCE_DIR=${VSS_SOURCE_DIR}"
        ENVIRONMENT_MODIFICATION "${VSS_TEST_ENVIRONMENT_MODIFICATION}")
    endif()
  endif()
endfunction()
