# Release files carry no debug information: it goes to a symbols folder laid out by build id
# (<symbols>/.build-id/<first two hex digits>/<rest>.debug), where gdb and the usual crash tools look for it when
# that folder is their debug-file-directory.
#
# qdx_split_debug(<file> <symbols folder> <objcopy> <readelf>) strips <file> in place after keeping its debug
# information. Used in script mode: by the payload packer, and after a program's link (-DSPLIT_FILE=... -P this).

function(qdx_split_debug file symbols objcopy readelf)
  execute_process(COMMAND "${readelf}" -S -W "${file}" OUTPUT_VARIABLE sections RESULT_VARIABLE result
    ERROR_VARIABLE error_text)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "readelf could not read ${file}: ${error_text}")
  endif()
  # Already stripped: its symbols were kept when it was, and must not be overwritten by an empty copy.
  if(NOT sections MATCHES "\\.debug_")
    return()
  endif()
  execute_process(COMMAND "${readelf}" -n "${file}" OUTPUT_VARIABLE notes RESULT_VARIABLE result ERROR_VARIABLE error_text)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "readelf could not read ${file}: ${error_text}")
  endif()
  if(NOT notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
    message(FATAL_ERROR "${file} has no build id, so its symbols could not be found again")
  endif()
  set(folder "${symbols}/.build-id/${CMAKE_MATCH_1}")
  set(debug_file "${folder}/${CMAKE_MATCH_2}.debug")
  file(MAKE_DIRECTORY "${folder}")
  execute_process(COMMAND "${objcopy}" --only-keep-debug "${file}" "${debug_file}"
    RESULT_VARIABLE result ERROR_VARIABLE error_text)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "objcopy could not keep the debug information of ${file}: ${error_text}")
  endif()
  # Each relink has a new build id: the symbols of the build this file replaces go, so the folder keeps one set per
  # file instead of growing with every build.
  string(SHA1 file_key "${file}")
  set(record "${symbols}/.by-file/${file_key}")
  if(EXISTS "${record}")
    file(READ "${record}" previous)
    if(NOT previous STREQUAL debug_file AND EXISTS "${previous}")
      file(REMOVE "${previous}")
    endif()
  endif()
  file(WRITE "${record}" "${debug_file}")
  execute_process(COMMAND "${objcopy}" --strip-debug "${file}" RESULT_VARIABLE result ERROR_VARIABLE error_text)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "objcopy could not strip ${file}: ${error_text}")
  endif()
endfunction()

# True when <file> is an ELF file.
function(qdx_is_elf file out_var)
  file(READ "${file}" magic LIMIT 4 HEX)
  if(magic STREQUAL "7f454c46")
    set(${out_var} TRUE PARENT_SCOPE)
  else()
    set(${out_var} FALSE PARENT_SCOPE)
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND SPLIT_FILE)
  qdx_split_debug("${SPLIT_FILE}" "${SPLIT_SYMBOLS}" "${SPLIT_OBJCOPY}" "${SPLIT_READELF}")
endif()
