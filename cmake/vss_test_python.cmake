# The tests start Python (their bundle and archive makers, their independent
# checkers) many hundreds of times, by the name `python3`. Where that name is
# a launcher (a version manager's shim, a shell script that picks a version)
# each start pays for the launcher as well, often more than for Python
# itself. The tests therefore find, first on their PATH, a link to the
# interpreter the launcher chose at configure time; where `python3` is the
# interpreter itself the link changes nothing.
# Without a link the tests keep PATH as it is (the entry only names a variable
# nothing reads).
set(VSS_TEST_ENVIRONMENT_MODIFICATION "VSS_TEST_PYTHON_LINK=unset:")
if(VSS_TESTS)
  execute_process(
    COMMAND "${VSS_PYTHON3}" -c "import sys; print(sys.executable)"
    OUTPUT_VARIABLE vss_python_executable
    OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE vss_python_status)
  if(vss_python_status EQUAL 0 AND IS_ABSOLUTE "${vss_python_executable}" AND EXISTS "${vss_python_executable}")
    set(vss_test_bin "${CMAKE_BINARY_DIR}/test-bin")
    file(MAKE_DIRECTORY "${vss_test_bin}")
    file(CREATE_LINK "${vss_python_executable}" "${vss_test_bin}/python3" SYMBOLIC)
    set(VSS_TEST_ENVIRONMENT_MODIFICATION "PATH=path_list_prepend:${vss_test_bin}")
  endif()
endif()
