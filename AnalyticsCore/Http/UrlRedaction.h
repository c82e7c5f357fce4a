#pragma once

#include <string>

namespace Orlix {

// The URL with the user information of its authority ("user:password@") replaced by "[REDACTED]@", for log lines.
std::wstring RedactUrlUserInfo(const std::wstring& url);

// A header block with the value of every Authorization and Proxy-Authorization line replaced by "[REDACTED]".
std::wstring RedactAuthorizationHeaders(const std::wstring& headers);

}  // namespace Orlix
