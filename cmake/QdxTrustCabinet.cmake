# The trust content the build ships: "cv-av-trust.bin" naming the build's signing chain, packed into
# "cv-av-trust.cab", signed by the maker and put beside the programs in build/bin, the folder the trust library's
# refresh looks in first. Needs the digests of QdxTrustContent.cmake (include that first).

# The content must be newer than the built-in table, or the library would pass it over.
file(STRINGS "${PROJECT_SOURCE_DIR}/cv-av-sig-lib/trust/content_builtin.h" _qdx_trust_builtin_line
  REGEX "builtin_content_version = [0-9]+")
if(NOT _qdx_trust_builtin_line MATCHES "builtin_content_version = ([0-9]+)")
  message(FATAL_ERROR "no builtin_content_version in cv-av-sig-lib/trust/content_builtin.h")
endif()
set(_qdx_trust_builtin_version "${CMAKE_MATCH_1}")
math(EXPR _qdx_trust_default_version "${_qdx_trust_builtin_version} + 1")

set(QDX_TRUST_CONTENT_VERSION "${_qdx_trust_default_version}" CACHE STRING
  "Version of the shipped trust content; must be higher than the built-in table's")
string(LENGTH "${QDX_TRUST_CONTENT_VERSION}" _qdx_trust_version_digits)
# Up to 19 digits keeps the number inside 64 bits.
if(NOT QDX_TRUST_CONTENT_VERSION MATCHES "^[1-9][0-9]*$" OR _qdx_trust_version_digits GREATER 19)
  message(FATAL_ERROR "QDX_TRUST_CONTENT_VERSION must be a whole number below 10^19, got '${QDX_TRUST_CONTENT_VERSION}'")
endif()
if(_qdx_trust_version_digits LESS 10 AND QDX_TRUST_CONTENT_VERSION LESS_EQUAL _qdx_trust_builtin_version)
  message(FATAL_ERROR "QDX_TRUST_CONTENT_VERSION ${QDX_TRUST_CONTENT_VERSION} is not higher than the built-in "
                      "content version ${_qdx_trust_builtin_version}")
endif()

# The rows: certificate of build/keys/signing, kind (0 the maker), description as in the built-in table.
set(_qdx_trust_cab_rows
  "root-ca|0|Corvane Build Root CA"
  "code-ca|0|Corvane Build Code Signing CA"
  "maker|0|Corvane Software"
  "timestamping|0|Corvane Build Timestamping")

set(_qdx_trust_cab_json "{\n  \"version\": ${QDX_TRUST_CONTENT_VERSION},\n  \"certs\": [")
set(_qdx_trust_cab_separator "")
foreach(_qdx_trust_row IN LISTS _qdx_trust_cab_rows)
  string(REPLACE "|" ";" _qdx_trust_fields "${_qdx_trust_row}")
  list(GET _qdx_trust_fields 0 _qdx_trust_cert)
  list(GET _qdx_trust_fields 1 _qdx_trust_kind)
  list(GET _qdx_trust_fields 2 _qdx_trust_name)
  string(REPLACE "-" "_" _qdx_trust_var "${_qdx_trust_cert}")
  set(_qdx_trust_digest "${QDX_TRUST_DIGEST_${_qdx_trust_var}}")
  if(NOT _qdx_trust_digest MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR "no signature hash for ${_qdx_trust_cert}; include QdxTrustContent.cmake first")
  endif()
  string(APPEND _qdx_trust_cab_json "${_qdx_trust_cab_separator}\n"
    "    {\"type\": ${_qdx_trust_kind}, \"hash\": \"${_qdx_trust_digest}\", \"name\": \"${_qdx_trust_name}\"}")
  set(_qdx_trust_cab_separator ",")
endforeach()
string(APPEND _qdx_trust_cab_json "\n  ]\n}\n")

set(_qdx_trust_cab_work "${CMAKE_BINARY_DIR}/generated/trust-content/cab")
set(_qdx_trust_cab_text "${_qdx_trust_cab_work}/cv-av-trust.bin")
set(_qdx_trust_cab_unsigned "${_qdx_trust_cab_work}/cv-av-trust.cab")
# Written only when the text changes, so the cabinet is packed and signed again only then.
file(CONFIGURE OUTPUT "${_qdx_trust_cab_text}" CONTENT "${_qdx_trust_cab_json}")

set(QDX_TRUST_CONTENT_CAB "${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/cv-av-trust.cab" CACHE INTERNAL "")

find_program(QDX_GCAB gcab REQUIRED)
# gcab would otherwise keep the build folder's path in the entry name; a stale cabinet goes first.
add_custom_command(OUTPUT "${_qdx_trust_cab_unsigned}"
  COMMAND "${CMAKE_COMMAND}" -E rm -f "${_qdx_trust_cab_unsigned}"
  COMMAND "${QDX_GCAB}" --create --nopath "${_qdx_trust_cab_unsigned}" "${_qdx_trust_cab_text}"
  DEPENDS "${_qdx_trust_cab_text}"
  COMMENT "Packing cv-av-trust.cab"
  VERBATIM)
qdx_sign_cabinet(INPUT "${_qdx_trust_cab_unsigned}" OUTPUT "${QDX_TRUST_CONTENT_CAB}")
add_custom_target(trust_content_cab ALL DEPENDS "${QDX_TRUST_CONTENT_CAB}")
