# The setup program's payload: the files `install` needs beside it, packed with gcab into an MSZIP cabinet and
# signed by the maker (qdx_sign_cabinet).
#
# qdx_setup_payload(OUTPUT <signed cab> [UNSIGNED_OUTPUT <cab>] STAGING <folder>
#                   FILES <name>=<path>... [FOLDERS <name>=<path>...] PROGRAMS <names...> [DEPENDS <targets...>]
#                   [RELEASE])
# Each FILES entry is copied to <name> in the cabinet, each FOLDERS entry as a tree below <name>. The cabinet also
# holds "programs.list": the PROGRAMS names, one a line, which the extractor gives mode 0755 (cabinets carry no
# Unix modes). RELEASE: each ELF file is packed as it ships, its debug information moved to the symbols folder
# (QdxSplitDebug.cmake) and the stripped file signed again by the maker.
find_program(QDX_GCAB gcab REQUIRED)
set(QDX_PACK_PAYLOAD_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/QdxPackPayload.cmake" CACHE INTERNAL "")

function(qdx_setup_payload)
  cmake_parse_arguments(ARG "RELEASE" "OUTPUT;UNSIGNED_OUTPUT;STAGING" "FILES;FOLDERS;PROGRAMS;DEPENDS" ${ARGN})
  if(NOT ARG_OUTPUT OR NOT ARG_STAGING)
    message(FATAL_ERROR "qdx_setup_payload needs OUTPUT and STAGING")
  endif()
  set(unsigned "${ARG_UNSIGNED_OUTPUT}")
  if(NOT unsigned)
    set(unsigned "${ARG_OUTPUT}.unsigned")
  endif()
  set(inputs "")
  foreach(entry IN LISTS ARG_FILES)
    string(REGEX REPLACE "^[^=]*=" "" path "${entry}")
    list(APPEND inputs "${path}")
  endforeach()
  set(folder_inputs "")
  foreach(entry IN LISTS ARG_FOLDERS)
    string(REGEX REPLACE "^[^=]*=" "" path "${entry}")
    file(GLOB_RECURSE tree CONFIGURE_DEPENDS "${path}/*")
    list(APPEND folder_inputs ${tree})
  endforeach()
  string(REPLACE ";" "|" files_arg "${ARG_FILES}")
  string(REPLACE ";" "|" folders_arg "${ARG_FOLDERS}")
  string(REPLACE ";" "|" programs_arg "${ARG_PROGRAMS}")
  set(release_args "")
  set(release_depends "")
  if(ARG_RELEASE)
    set(release_args "-DPAYLOAD_RELEASE=1" "-DSPLIT_SYMBOLS=${QDX_SYMBOLS_DIR}" "-DSPLIT_OBJCOPY=${CMAKE_OBJCOPY}"
        "-DSPLIT_READELF=${CMAKE_READELF}" "-DPAYLOAD_CODESIGN=$<TARGET_FILE:codesign>"
        "-DPAYLOAD_SIGNING_KEY=${QDX_SIGNING_KEY}" "-DPAYLOAD_SIGNING_CERT=${QDX_SIGNING_CERT}"
        "-DPAYLOAD_SIGNING_CHAIN=${QDX_SIGNING_CHAIN}")
    set(release_depends codesign "${QDX_SPLIT_DEBUG_SCRIPT}")
  endif()
  add_custom_command(OUTPUT "${unsigned}"
    COMMAND "${CMAKE_COMMAND}" ${release_args} "-DPAYLOAD_STAGING=${ARG_STAGING}" "-DPAYLOAD_FILES=${files_arg}"
            "-DPAYLOAD_FOLDERS=${folders_arg}" "-DPAYLOAD_PROGRAMS=${programs_arg}" "-DPAYLOAD_OUTPUT=${unsigned}"
            "-DPAYLOAD_GCAB=${QDX_GCAB}" -P "${QDX_PACK_PAYLOAD_SCRIPT}"
    DEPENDS ${inputs} ${folder_inputs} "${QDX_PACK_PAYLOAD_SCRIPT}" ${release_depends} ${ARG_DEPENDS}
    COMMENT "Packing the setup payload ${unsigned}"
    VERBATIM)
  qdx_sign_cabinet(INPUT "${unsigned}" OUTPUT "${ARG_OUTPUT}")
endfunction()
