#pragma once

#include <string>
#include <unordered_map>

namespace Orlix::Analytics {

// One analytics record: dimension name to value, names compared case-sensitively. Names that begin with "__" are
// reserved for the stamps of the record path.
using Record = std::unordered_map<std::wstring, std::wstring>;

}  // namespace Orlix::Analytics
