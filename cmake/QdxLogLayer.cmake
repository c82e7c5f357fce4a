# The logging layer: one static library above platform and below every other library, so that every library can
# log and the link graph has no cycle. It holds
#   - the core library's spine: outcome and error categories, error reports, formatting, fail-fast and assertions,
#     and the core helpers the trace provider reads its program's name, version and settings with;
#   - the log call with its sinks (InstallCore/include/Integration) and the process file name it reports;
#   - the trace provider with its settings and self-log.
# The sources stay in their libraries' folders; those libraries leave them out of their own targets
# (qdx_add_library ... EXCLUDE ${QDX_LOG_LAYER_SOURCES}). A source here may use only platform and this list:
# anything else fails to link, which is the point.

set(QDX_LOG_LAYER_SOURCES "")
foreach(source IN ITEMS
    core-tech/src/dynamic_api_table.cpp
    core-tech/src/error_category.cpp
    core-tech/src/error_context.cpp
    core-tech/src/error_report.cpp
    core-tech/src/error_report_builders.cpp
    core-tech/src/fail_fast.cpp
    core-tech/src/file_open.cpp
    core-tech/src/final_path.cpp
    core-tech/src/format.cpp
    core-tech/src/known_folder_table.cpp
    core-tech/src/library_startup.cpp
    core-tech/src/message_tables.cpp
    core-tech/src/native_path.cpp
    core-tech/src/native_registry.cpp
    core-tech/src/object_query.cpp
    core-tech/src/outcome.cpp
    core-tech/src/outcome_error_type.cpp
    core-tech/src/path_helpers.cpp
    core-tech/src/platform_api_resolver.cpp
    core-tech/src/printf_engine.cpp
    core-tech/src/process_helpers.cpp
    core-tech/src/registry_api_resolver.cpp
    core-tech/src/report_assertion.cpp
    core-tech/src/text_routines.cpp
    core-tech/src/time_identity.cpp
    core-tech/src/url_redaction.cpp
    core-tech/src/windows/elf_version_reader.cpp
    core-tech/src/windows/image_version_reader.cpp
    core-tech/src/windows/module_file_name.cpp
    core-tech/src/windows/pe_version_reader.cpp
    core-tech/src/windows/version_block.cpp
    core-tech/src/windows/version_info.cpp
    InstallCore/include/Integration/core_log.cpp
    InstallCore/include/Integration/core_tech_sinks_impl.cpp
    InstallCore/src/Utility/Process/CurrentProcess.cpp
    etw-logging/etw-provider/log_event.cpp
    etw-logging/etw-provider/detail/etw_provider_impl.cpp
    etw-logging/detail/echo_state.cpp
    etw-logging/detail/global_settings_impl.cpp
    etw-logging/detail/log_folder.cpp
    etw-logging/detail/self_log.cpp
    etw-logging/detail/settings_registry.cpp)
  list(APPEND QDX_LOG_LAYER_SOURCES "${PROJECT_SOURCE_DIR}/${source}")
endforeach()

add_library(log_integration STATIC ${QDX_LOG_LAYER_SOURCES})
target_include_directories(log_integration PUBLIC "${PROJECT_SOURCE_DIR}" "${PROJECT_SOURCE_DIR}/core-tech/include"
  "${PROJECT_SOURCE_DIR}/InstallCore/include")
target_link_libraries(log_integration PUBLIC platform)

# Every object of the layer links with platform alone: a use of anything above the layer fails this link in every
# build, not only in the programs that happen to pull that object in.
add_executable(log_layer_link_check "${PROJECT_SOURCE_DIR}/cmake/LinkCheckMain.cpp")
target_link_libraries(log_layer_link_check PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,log_integration>" platform)
set_target_properties(log_layer_link_check PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/checks")

# The log macros check their format against their arguments at compile time: a well-formed call compiles, and each
# mismatch (a narrow text for a wide conversion, a wide one for a narrow one, a missing argument, a 32-bit value
# for a 64-bit conversion) is refused with the check's own message.
set(log_format_cases
  "0:AcceptsMatchingArguments"
  "1:CoreLogRefusesNarrowTextForLs"
  "2:CoreLogRefusesWideTextForHs"
  "3:CoreLogRefusesMissingArgument"
  "4:XmlUpdaterLogRefusesNarrowTextForS"
  "5:XmlUpdaterLogRefusesWideTextForHs"
  "6:XmlUpdaterLogRefusesSmallValueForLlu")
foreach(entry IN LISTS log_format_cases)
  string(REGEX REPLACE ":.*" "" case_number "${entry}")
  string(REGEX REPLACE "^[0-9]+:" "" case_name "${entry}")
  add_test(NAME LogFormatCheck.${case_name}
    COMMAND "${CMAKE_CXX_COMPILER}" -std=c++20 -fsyntax-only -DLOG_FORMAT_CASE=${case_number}
      -I "${PROJECT_SOURCE_DIR}" -I "${PROJECT_SOURCE_DIR}/core-tech/include" -I "${PROJECT_SOURCE_DIR}/InstallCore/include"
      "${PROJECT_SOURCE_DIR}/cmake/LogFormatMismatch.cpp")
  set_tests_properties(LogFormatCheck.${case_name} PROPERTIES TIMEOUT ${QDX_TEST_TIMEOUT})
  if(NOT case_number EQUAL 0)
    set_tests_properties(LogFormatCheck.${case_name} PROPERTIES
      PASS_REGULAR_EXPRESSION "a log argument does not fit its conversion in the format")
  endif()
endforeach()
