#pragma once

#include <cstdint>
#include <string>

namespace Corvane::Script {

// Files above this size are not read as scripts.
inline constexpr std::uint64_t kMaxScriptFileSize = 64ull * 1024 * 1024;

// The whole file as UTF-8 text up to its first NUL byte (a byte-order mark stays as U+FEFF); empty for a null or
// empty path, a file that cannot be opened or read, an empty file and a file above kMaxScriptFileSize. Never
// throws.
std::wstring ReadScriptFile(const wchar_t* path) noexcept;

}  // namespace Corvane::Script
