#pragma once

#include <string>

namespace InstallCore {

// UTF-8 to wide text. Ill-formed input is never reported: each maximal ill-formed part (a stray or missing
// continuation byte, an overlong form, an encoded surrogate, a value above U+10FFFF) becomes one U+FFFD, the way
// the strict system conversion replaces it. NUL bytes are ordinary characters. An empty input gives "".
std::wstring Utf8ToWide(const std::string& text);

// Wide text to UTF-8. A surrogate pair held in two wide characters (text that came from UTF-16) is joined; a
// lone surrogate or a value above U+10FFFF becomes U+FFFD.
std::string WideToUtf8(const std::wstring& text);

}  // namespace InstallCore
