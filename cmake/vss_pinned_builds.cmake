# The release data of the pinned harness builds (download address, digest and
# length of each platform's file) comes from a pins file chosen when the
# program is built; everything else about the pins is fixed in the code.
# The file is checked here, at configure time, and becomes a header of
# constants, so a malformed file stops the configure and the program pays
# nothing at start-up.

# A plain look-up: the interpreter module would start Python several times.
find_program(VSS_PYTHON3 python3 REQUIRED)
set(VSS_PINNED_BUILDS_CHECKER "${CMAKE_CURRENT_LIST_DIR}/pinned_builds.py")

# Checks PINS_FILE and writes the generated header OUTPUT; a fault in the
# file ends the configure with the checker's one-line message.
function(vss_generate_pinned_builds pins_file output)
  set(checker "${VSS_PINNED_BUILDS_CHECKER}")
  get_filename_component(output_dir "${output}" DIRECTORY)
  file(MAKE_DIRECTORY "${output_dir}")
  execute_process(
    COMMAND "${VSS_PYTHON3}" "${checker}" "${pins_file}" "${output}"
    RESULT_VARIABLE status
    ERROR_VARIABLE fault
    ERROR_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "VSS_PINS_FILE is not a usable pins file:\n  ${fault}")
  endif()
  # Editing the pins file or the checker configures again.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${pins_file}" "${checker}")
endfunction()
