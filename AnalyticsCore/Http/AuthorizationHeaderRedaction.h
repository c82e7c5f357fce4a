#pragma once

#include <string>

namespace Orlix {

// A header block with the value of every Authorization and Proxy-Authorization line replaced by "[REDACTED]".
std::wstring RedactAuthorizationHeaders(const std::wstring& headers);

}  // namespace Orlix
