# Files a program carries inside its image (the stand-in for Windows FILE resources), read back with
# platform/embedded/EmbeddedFiles.h.
#
# qdx_embed_file(<target> NAME <embedded name> FILE <path> [DEPENDS <files or targets>...])
# Adds to <target> a generated C source that pulls FILE into the image (.incbin) and one row for it into the ELF
# section "qdx_embedded_files". The source carries the file's SHA-256, so a compiler cache can never hand back an
# object made from an older file.
set(QDX_EMBED_FILE_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/QdxEmbedFileSource.cmake" CACHE INTERNAL "")

function(qdx_embed_file target)
  cmake_parse_arguments(ARG "" "NAME;FILE" "DEPENDS" ${ARGN})
  if(NOT ARG_NAME OR NOT ARG_FILE)
    message(FATAL_ERROR "qdx_embed_file needs NAME and FILE")
  endif()
  string(MAKE_C_IDENTIFIER "${target}_${ARG_NAME}" symbol)
  set(source "${CMAKE_CURRENT_BINARY_DIR}/embedded/${symbol}.c")
  add_custom_command(OUTPUT "${source}"
    COMMAND "${CMAKE_COMMAND}" -DEMBED_NAME=${ARG_NAME} -DEMBED_FILE=${ARG_FILE} -DEMBED_SYMBOL=${symbol}
            -DEMBED_OUTPUT=${source} -P "${QDX_EMBED_FILE_SCRIPT}"
    DEPENDS "${ARG_FILE}" "${QDX_EMBED_FILE_SCRIPT}" ${ARG_DEPENDS}
    COMMENT "Embedding ${ARG_NAME} into ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE "${source}")
  # .incbin reads the file at assembly time: the object must be rebuilt whenever the file changes.
  set_source_files_properties("${source}" PROPERTIES OBJECT_DEPENDS "${ARG_FILE}")
endfunction()
