# qdx_add_presenter_library(<target> SOURCE <export source> LIBS <libs...>)
# A presenter library (cv-inst-ui2.so, cv-inst-ui.so): only its export is visible, only the archive members and
# sections it reaches are linked, only the shared libraries it calls are loaded, and its debug information goes
# to <file>.debug beside it, so that the library the UI host loads stays small. Signed like the programs, after
# the debug information has left it.
function(qdx_add_presenter_library target)
  cmake_parse_arguments(ARG "" "SOURCE" "LIBS" ${ARGN})
  add_library(${target} SHARED ${ARG_SOURCE})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS})
  set_target_properties(${target} PROPERTIES PREFIX "" CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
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
