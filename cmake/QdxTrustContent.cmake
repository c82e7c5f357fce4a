# The built-in signer table's digests of the build's own signing chain: for each certificate, the digest of its
# TBSCertificate under the certificate's own signature hash (what the trust reader reports as its signature hash).
# Computed with openssl at configure time into a generated header of cv_av_sig_lib.

set(_qdx_trust_generated_dir "${CMAKE_BINARY_DIR}/generated/trust-content")
set(_qdx_trust_work_dir "${CMAKE_BINARY_DIR}/generated/trust-content/work")
file(MAKE_DIRECTORY "${_qdx_trust_work_dir}")

function(_qdx_trust_run out_var)
  execute_process(COMMAND openssl ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE error_text)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "openssl ${ARGN} failed: ${error_text}")
  endif()
  set(${out_var} "${output}" PARENT_SCOPE)
endfunction()

# _qdx_trust_signature_hash(<certificate name> <out var>): lower-case hex digest.
function(_qdx_trust_signature_hash name out_var)
  set(pem "${QDX_SIGNING_DIR}/${name}.pem")
  set(der "${_qdx_trust_work_dir}/${name}.der")
  set(tbs "${_qdx_trust_work_dir}/${name}.tbs")
  _qdx_trust_run(ignored x509 -in "${pem}" -outform DER -out "${der}")
  _qdx_trust_run(listing asn1parse -inform DER -in "${der}")
  # The second line is the TBSCertificate: "<offset>:d=1  hl=<h> l=<n> cons: SEQUENCE".
  if(NOT listing MATCHES "\n *([0-9]+):d=1 +hl=([0-9]+) +l= *([0-9]+) +cons: SEQUENCE")
    message(FATAL_ERROR "no TBSCertificate in ${pem}")
  endif()
  set(offset "${CMAKE_MATCH_1}")
  math(EXPR length "${CMAKE_MATCH_2} + ${CMAKE_MATCH_3}")
  _qdx_trust_run(ignored asn1parse -inform DER -in "${der}" -offset ${offset} -length ${length} -noout -out "${tbs}")
  _qdx_trust_run(text x509 -in "${pem}" -noout -text)
  if(text MATCHES "Signature Algorithm: sha1With")
    set(algorithm sha1)
  elseif(text MATCHES "Signature Algorithm: sha384With")
    set(algorithm sha384)
  elseif(text MATCHES "Signature Algorithm: sha256With")
    set(algorithm sha256)
  else()
    message(FATAL_ERROR "unexpected signature algorithm in ${pem}")
  endif()
  _qdx_trust_run(digest dgst -${algorithm} -r "${tbs}")
  string(REGEX MATCH "^[0-9a-fA-F]+" digest "${digest}")
  string(TOLOWER "${digest}" digest)
  set(${out_var} "${digest}" PARENT_SCOPE)
endfunction()

foreach(_qdx_trust_cert root-ca code-ca maker timestamping)
  string(REPLACE "-" "_" _qdx_trust_var "${_qdx_trust_cert}")
  _qdx_trust_signature_hash(${_qdx_trust_cert} QDX_TRUST_DIGEST_${_qdx_trust_var})
endforeach()

file(CONFIGURE OUTPUT "${_qdx_trust_generated_dir}/cv-av-sig-lib/trust/content_build_digests.h" CONTENT
"#pragma once
// Generated at configure time: the signature hashes of the build's signing chain.
#include <string_view>
namespace ctp::trust::build_digests {
inline constexpr std::string_view root_ca = \"@QDX_TRUST_DIGEST_root_ca@\";
inline constexpr std::string_view code_ca = \"@QDX_TRUST_DIGEST_code_ca@\";
inline constexpr std::string_view maker = \"@QDX_TRUST_DIGEST_maker@\";
inline constexpr std::string_view timestamping = \"@QDX_TRUST_DIGEST_timestamping@\";
}  // namespace ctp::trust::build_digests
" @ONLY)

target_include_directories(cv_av_sig_lib PUBLIC "${_qdx_trust_generated_dir}")
