#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Splits an archive entry name ('\' or '/' between parts) into the single components of its place below the folder
// it is expanded into. False for a name that could land anywhere else: empty, absolute, with a drive or stream
// colon, or with an empty, "." or ".." part. An archive's names are data, whoever signed it.
bool SplitArchiveEntryName(std::string_view name, std::vector<std::string>& components);

}  // namespace platform
