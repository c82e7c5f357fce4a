#pragma once

#include <string>
#include <vector>

namespace Installer {

// The pieces of `text` between every occurrence of `separator`, in order, including the piece after the last
// one; an empty text gives no piece. With skipEmpty, empty pieces are dropped.
std::vector<std::wstring> SplitWideString(const std::wstring& text, char separator, bool skipEmpty);

}  // namespace Installer
