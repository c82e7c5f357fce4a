#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace InstallCore {

// Standard base64 on one line with "=" padding. False (output unchanged) when the conversion fails.
bool EncodeBase64(const std::vector<std::uint8_t>& bytes, std::wstring& text);

}  // namespace InstallCore
