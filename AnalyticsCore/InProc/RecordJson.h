#pragma once

#include "AnalyticsCore/Record/Record.h"

#include <string>

namespace Orlix::Analytics {

// One compact JSON object with a string member per dimension, in the map's order. Quotation marks, backslashes
// and control characters are escaped; every other character is written as it is. False only when writing failed.
bool RecordToJson(const Record& record, std::wstring& json);

// The value of the first unique-id key present ("hit.uniqueid", "uniqueid", "uniqueidentifier", "Hit.UniqueID",
// "UniqueId", "UniqueIdentifier"); empty, with a warning, when there is none.
std::wstring GetRecordUniqueId(const Record& record);

}  // namespace Orlix::Analytics
