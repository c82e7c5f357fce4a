#pragma once

#include <string>

namespace InstallCore::AES256Crypto {

// Enciphers the UTF-8 form of `text` with AES-256-CBC; key and IV come from PBKDF2 of the two pass phrases,
// salted with the first 12 UTF-8 bytes of the key pass phrase. On true `text` holds the base64 ciphertext (one
// line, "=" padded); on false (logged) it is unchanged. A key pass phrase under 12 bytes gives false.
bool Encrypt(std::wstring& text, const std::wstring& keyPassPhrase, const std::wstring& ivPassPhrase);

}  // namespace InstallCore::AES256Crypto
