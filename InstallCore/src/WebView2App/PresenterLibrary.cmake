# qdx_add_presenter_library(<target> SOURCE <export source> LIBS <libs...>
#                           [TEST_VARIANT <output folder> TEST_LIBS <libs...>])
# A presenter library (cv-inst-ui2.so, cv-inst-ui.so): only its export is visible, only the archive members and
# sections it reaches are linked, only the shared libraries it calls are loaded, and its debug information goes
# to <file>.debug beside it, so that the library the UI host loads stays small. Signed like the programs, after
# the debug information has left it.
# TEST_VARIANT also builds <target>_test_variant: the same library, of the same file name, in <output folder>, with
# TEST_LIBS (the page test driver) linked and QDX_PRESENTER_TEST_DRIVER=1 for its export source. Only tests use it;
# the shipped library carries none of it.
function(_qdx_presenter_library target output_name source)
  add_library(${target} SHARED ${source})
  target_link_libraries(${target} PRIVATE ${ARGN})
  set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME "${output_name}" CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_link_options(${target} PRIVATE LINKER:--exclude-libs,ALL LINKER:--gc-sections LINKER:--as-needed)
  if(CMAKE_OBJCOPY)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND "${CMAKE_OBJCOPY}" --only-keep-debug "$<TARGET_FILE:${target}>" "$<TARGET_FILE:${target}>.debug"
      COMMAND "${CMAKE_OBJCOPY}" --strip-debug "--add-gnu-debuglink=$<TARGET_FILE:${target}>.debug"
              "$<TARGET_FILE:${target}>"
      COMMENT "Keeping the debug information of ${target} beside it"
      VERBATIM)
  endif()
  qdx_sign_program(${target})
endfunction()

function(qdx_add_presenter_library target)
  cmake_parse_arguments(ARG "" "SOURCE;TEST_VARIANT" "LIBS;TEST_LIBS" ${ARGN})
  _qdx_presenter_library(${target} ${target} ${ARG_SOURCE} ${ARG_LIBS})
  if(ARG_TEST_VARIANT)
    _qdx_presenter_library(${target}_test_variant ${target} ${ARG_SOURCE} ${ARG_LIBS} ${ARG_TEST_LIBS})
    target_compile_definitions(${target}_test_variant PRIVATE QDX_PRESENTER_TEST_DRIVER=1)
    set_target_properties(${target}_test_variant PROPERTIES LIBRARY_OUTPUT_DIRECTORY "${ARG_TEST_VARIANT}")
  endif()
endfunction()
