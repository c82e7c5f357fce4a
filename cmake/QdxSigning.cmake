# The build's code-signing chain and the signing of deliverables.
#
# At configure time the build makes, once per build tree, a test chain in build/keys/signing:
#   root-ca        "Corvane Build Root CA"             (self-signed, CA)
#   code-ca        "Corvane Build Code Signing CA"     (CA, issued by the root)
#   maker          "Corvane Software"                  (code signing, issued by code-ca)
#   timestamping   "Corvane Build Timestamping"        (time stamping, issued by the root)
# Private keys stay in the build tree; the repository holds none.

set(QDX_SIGNING_DIR "${CMAKE_BINARY_DIR}/keys/signing" CACHE INTERNAL "")
file(MAKE_DIRECTORY "${QDX_SIGNING_DIR}")

function(_qdx_openssl)
  execute_process(COMMAND openssl ${ARGN} RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE error_text)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "openssl ${ARGN} failed: ${error_text}")
  endif()
endfunction()

# _qdx_make_certificate(<name> <subject> <issuer name or SELF> <extensions text>)
function(_qdx_make_certificate name subject issuer extensions)
  set(key "${QDX_SIGNING_DIR}/${name}.key")
  set(cert "${QDX_SIGNING_DIR}/${name}.pem")
  if(EXISTS "${cert}")
    return()
  endif()
  set(extfile "${QDX_SIGNING_DIR}/${name}.ext")
  file(WRITE "${extfile}" "[ext]\n${extensions}\n")
  _qdx_openssl(genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:3072 -out "${key}")
  file(CHMOD "${key}" PERMISSIONS OWNER_READ OWNER_WRITE)
  set(csr "${QDX_SIGNING_DIR}/${name}.csr")
  string(RANDOM LENGTH 16 ALPHABET 123456789abcdef serial)
  _qdx_openssl(req -new -key "${key}" -subj "${subject}" -out "${csr}")
  if(issuer STREQUAL "SELF")
    set(signer_arguments -signkey "${key}" -days 7300)
  else()
    set(signer_arguments -CA "${QDX_SIGNING_DIR}/${issuer}.pem" -CAkey "${QDX_SIGNING_DIR}/${issuer}.key" -days 3650)
  endif()
  _qdx_openssl(x509 -req -in "${csr}" ${signer_arguments} -set_serial 0x${serial} -sha256
    -extfile "${extfile}" -extensions ext -out "${cert}")
  file(REMOVE "${csr}")
endfunction()

_qdx_make_certificate(root-ca "/O=Corvane/CN=Corvane Build Root CA" SELF
  "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\nsubjectKeyIdentifier=hash")
_qdx_make_certificate(code-ca "/O=Corvane/CN=Corvane Build Code Signing CA" root-ca
  "basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign,cRLSign\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid")
_qdx_make_certificate(maker "/O=Corvane/CN=Corvane Software" code-ca
  "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid")
_qdx_make_certificate(timestamping "/O=Corvane/CN=Corvane Build Timestamping" root-ca
  "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=critical,timeStamping\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid")

set(QDX_SIGNING_KEY "${QDX_SIGNING_DIR}/maker.key" CACHE INTERNAL "")
set(QDX_SIGNING_CERT "${QDX_SIGNING_DIR}/maker.pem" CACHE INTERNAL "")
set(QDX_SIGNING_CHAIN "${QDX_SIGNING_DIR}/code-ca.pem" CACHE INTERNAL "")
set(QDX_SIGNING_ROOT "${QDX_SIGNING_DIR}/root-ca.pem" CACHE INTERNAL "")

# qdx_sign_program(<target>): the program or library is signed right after each link.
function(qdx_sign_program target)
  add_dependencies(${target} codesign)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND codesign --key "${QDX_SIGNING_KEY}" --cert "${QDX_SIGNING_CERT}" --chain "${QDX_SIGNING_CHAIN}"
            "$<TARGET_FILE:${target}>"
    COMMENT "Signing ${target}"
    VERBATIM)
endfunction()

# Shipped files: their debug information goes to the symbols folder (QdxSplitDebug.cmake) before they are signed,
# so the signature covers the file as it ships.
set(QDX_SYMBOLS_DIR "${CMAKE_BINARY_DIR}/symbols" CACHE INTERNAL "")
set(QDX_SPLIT_DEBUG_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/QdxSplitDebug.cmake" CACHE INTERNAL "")

# qdx_strip_and_sign_program(<target>): after each link, the debug information leaves the file, then it is signed.
function(qdx_strip_and_sign_program target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_COMMAND}" "-DSPLIT_FILE=$<TARGET_FILE:${target}>" "-DSPLIT_SYMBOLS=${QDX_SYMBOLS_DIR}"
            "-DSPLIT_OBJCOPY=${CMAKE_OBJCOPY}" "-DSPLIT_READELF=${CMAKE_READELF}" -P "${QDX_SPLIT_DEBUG_SCRIPT}"
    COMMENT "Moving the debug information of ${target} to ${QDX_SYMBOLS_DIR}"
    VERBATIM)
  qdx_sign_program(${target})
endfunction()

# osslsigncode takes the signer's certificate followed by the chain up to (not including) the root in one file.
file(READ "${QDX_SIGNING_CERT}" _qdx_signing_maker_pem)
file(READ "${QDX_SIGNING_CHAIN}" _qdx_signing_chain_pem)
# CONFIGURE writes only when the text changed, so signed outputs are not redone on every configure.
file(CONFIGURE OUTPUT "${QDX_SIGNING_DIR}/maker-chain.pem" CONTENT "${_qdx_signing_maker_pem}${_qdx_signing_chain_pem}")
set(QDX_SIGNING_CERTS "${QDX_SIGNING_DIR}/maker-chain.pem" CACHE INTERNAL "")
find_program(QDX_OSSLSIGNCODE osslsigncode REQUIRED)

# qdx_sign_cabinet(INPUT <unsigned cab> OUTPUT <signed cab> [DEPENDS <files or targets>...])
# A build rule that writes OUTPUT: INPUT with the maker's Authenticode signature in the cabinet's reserved area.
# Runs again only when the input, the certificates or the key change. Use OUTPUT in a target of the same folder.
function(qdx_sign_cabinet)
  cmake_parse_arguments(ARG "" "INPUT;OUTPUT" "DEPENDS" ${ARGN})
  if(NOT ARG_INPUT OR NOT ARG_OUTPUT)
    message(FATAL_ERROR "qdx_sign_cabinet needs INPUT and OUTPUT")
  endif()
  get_filename_component(output_name "${ARG_OUTPUT}" NAME)
  # osslsigncode refuses to overwrite a file, so the previous output goes first.
  add_custom_command(OUTPUT "${ARG_OUTPUT}"
    COMMAND "${CMAKE_COMMAND}" -E rm -f "${ARG_OUTPUT}"
    COMMAND "${QDX_OSSLSIGNCODE}" sign -certs "${QDX_SIGNING_CERTS}" -key "${QDX_SIGNING_KEY}" -h sha256
            -in "${ARG_INPUT}" -out "${ARG_OUTPUT}"
    DEPENDS "${ARG_INPUT}" "${QDX_SIGNING_CERTS}" "${QDX_SIGNING_KEY}" ${ARG_DEPENDS}
    COMMENT "Signing ${output_name}"
    VERBATIM)
endfunction()

# qdx_certificate_digest_bytes(<pem> <SHA1|SHA256> <out var>): the digest of a certificate's DER form as a C
# initializer list ("0x12,0x34,..."), for headers that pin a certificate of the build's chain.
function(qdx_certificate_digest_bytes pem algorithm out_var)
  get_filename_component(name "${pem}" NAME_WE)
  set(der "${QDX_SIGNING_DIR}/${name}.der")
  execute_process(COMMAND openssl x509 -in "${pem}" -outform DER -out "${der}"
    RESULT_VARIABLE result ERROR_VARIABLE error_text)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "Could not read the certificate ${pem}: ${error_text}")
  endif()
  file(${algorithm} "${der}" digest)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${digest}")
  set(${out_var} "${bytes}" PARENT_SCOPE)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${pem}")
endfunction()
