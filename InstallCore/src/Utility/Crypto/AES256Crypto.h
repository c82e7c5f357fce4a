#pragma once

#include "InstallCore/src/Utility/Crypto/AES256.h"

#include <memory>
#include <string>

namespace InstallCore::AES256Crypto {

// The AES-256-CBC cipher two pass phrases give: key and IV come from PBKDF2 of the two pass phrases, salted with
// the first 12 UTF-8 bytes of the key pass phrase. Deriving them hashes for milliseconds, enciphering takes
// microseconds, so a caller may derive on another thread and encipher later. A key pass phrase under 12 bytes or
// a failed derivation makes every Encrypt fail; the reason is logged by Encrypt, on the caller's thread.
class PassPhraseCipher {
public:
    PassPhraseCipher(const std::wstring& keyPassPhrase, const std::wstring& ivPassPhrase);

    // Enciphers the UTF-8 form of `text`. On true `text` holds the base64 ciphertext (one line, "=" padded); on
    // false (logged) it is unchanged.
    bool Encrypt(std::wstring& text);

private:
    std::unique_ptr<AES256> aes_;
    const wchar_t* failure_ = nullptr;
};

// One derivation and one enciphering: PassPhraseCipher(keyPassPhrase, ivPassPhrase).Encrypt(text).
bool Encrypt(std::wstring& text, const std::wstring& keyPassPhrase, const std::wstring& ivPassPhrase);

}  // namespace InstallCore::AES256Crypto
