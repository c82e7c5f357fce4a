#pragma once
// Signs this system's ELF programs and libraries with a detached PKCS#7 signature appended to the file.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace tools::codesign {

struct SigningIdentity {
    std::filesystem::path privateKey;    // PEM
    std::filesystem::path certificate;   // PEM, the signer
    std::vector<std::filesystem::path> chain;  // PEM, intermediates carried in the signature (not the root)
};

// The signed file's bytes: content, DER SignedData over it, trailer. A file that already carries an appended
// signature is signed anew over its original content. Empty on failure, with the reason in `error`.
std::vector<std::uint8_t> SignContent(std::span<const std::uint8_t> file, const SigningIdentity& identity,
                                      std::string& error);

// Signs a file in place (written beside it, then renamed over it, keeping its permissions).
bool SignFile(const std::filesystem::path& file, const SigningIdentity& identity, std::string& error);

}  // namespace tools::codesign
