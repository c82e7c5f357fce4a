#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace InstallCore {

// PBKDF2 over HMAC-SHA-1 with 1000 iterations. Returns `length` bytes, or an empty vector on failure (logged).
std::vector<std::uint8_t> Rfc2898DeriveBytes(const std::string& password, const std::string& salt, std::size_t length);

}  // namespace InstallCore
