#pragma once

#include <string>

namespace InstallCore {

// `text` as a JavaScript string literal (double quotes), safe to place in a script.
std::string ToScriptStringLiteral(const std::string& text);

}  // namespace InstallCore
