#pragma once

#include <map>
#include <string>

namespace XMLUpdater::v3 {

// The attributes of one script element as a command or precondition sees them: name to value, both compared
// exactly. Handlers expand values in place, so later readers of the same table see the expanded text.
using AttributeTable = std::map<std::wstring, std::wstring>;

}  // namespace XMLUpdater::v3
