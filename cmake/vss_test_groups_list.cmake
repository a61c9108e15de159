# Run by CTest (see vss_test_groups.cmake): lists the binary's tests, writes
# one add_test per group into vss_test_groups_file and includes it. The list
# is read again only when the binary is newer than the file written from it.
if(NOT EXISTS "${vss_test_executable}")
  add_test("${vss_test_target}_NOT_BUILT" "${vss_test_target}_NOT_BUILT")
  return()
endif()

set(vss_test_costs_file "${CMAKE_CURRENT_LIST_DIR}/vss_test_costs.cmake")
if(NOT EXISTS "${vss_test_groups_file}" OR NOT "${vss_test_groups_file}" IS_NEWER_THAN "${vss_test_executable}"
   OR NOT "${vss_test_groups_file}" IS_NEWER_THAN "${vss_test_costs_file}")
  include("${vss_test_costs_file}")
  execute_process(
    COMMAND "${vss_test_executable}" --gtest_list_tests
    WORKING_DIRECTORY "${vss_test_working_directory}"
    OUTPUT_VARIABLE listed
    ERROR_VARIABLE listing_error
    RESULT_VARIABLE listing_status
    TIMEOUT 60)
  if(NOT listing_status EQUAL 0)
    message(FATAL_ERROR "${vss_test_executable} --gtest_list_tests failed (${listing_status}): ${listed}${listing_error}")
  endif()

  # A parameterised test's line ends in "  # GetParam() = ..." and a typed
  # suite's in "  # TypeParam = ...": comments, not names.
  string(REGEX REPLACE "  #[^\n]*" "" listed "${listed}")
  string(REPLACE "\n" ";" lines "${listed}")

  set(content "")
  set(suite "")
  set(tests "")
  # Appends the groups of the suite read so far to `content`.
  macro(vss_flush_suite)
    list(LENGTH tests count)
    if(count GREATER 0)
      math(EXPR parts "(${count} + ${vss_test_group_size} - 1) / ${vss_test_group_size}")
      set(part 1)
      set(filter "")
      set(in_part 0)
      foreach(test IN LISTS tests)
        if(filter STREQUAL "")
          set(filter "${suite}.${test}")
        else()
          string(APPEND filter ":${suite}.${test}")
        endif()
        math(EXPR in_part "${in_part} + 1")
        if(in_part EQUAL vss_test_group_size)
          vss_emit_group()
        endif()
      endforeach()
      if(in_part GREATER 0)
        vss_emit_group()
      endif()
    endif()
    set(tests "")
  endmacro()
  macro(vss_emit_group)
    if(vss_test_group_size EQUAL 1)
      set(name "${filter}")
    elseif(parts EQUAL 1)
      set(name "${suite}")
    else()
      set(name "${suite}.part${part}")
    endif()
    set(cost "")
    foreach(entry IN LISTS vss_test_costs)
      if(entry MATCHES "^(.+)=([0-9]+)$" AND CMAKE_MATCH_1 STREQUAL name)
        set(cost " COST ${CMAKE_MATCH_2}")
      endif()
    endforeach()
    string(APPEND content
      "add_test([==[${name}]==] [==[${vss_test_executable}]==] [==[--gtest_filter=${filter}]==])\n"
      "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${vss_test_working_directory}]==]"
      " ENVIRONMENT [==[${vss_test_environment}]==]"
      " ENVIRONMENT_MODIFICATION [==[${vss_test_environment_modification}]==]${cost})\n")
    math(EXPR part "${part} + 1")
    set(filter "")
    set(in_part 0)
  endmacro()

  foreach(line IN LISTS lines)
    if(line MATCHES "^  ([^ ]+)$")
      list(APPEND tests "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^([^ ]+)\\.$")
      # Taken before the flush, whose own matches overwrite CMAKE_MATCH_1.
      set(next_suite "${CMAKE_MATCH_1}")
      vss_flush_suite()
      set(suite "${next_suite}")
    endif()
  endforeach()
  vss_flush_suite()
  file(WRITE "${vss_test_groups_file}" "${content}")
endif()

include("${vss_test_groups_file}")
