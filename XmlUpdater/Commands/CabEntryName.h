#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace XMLUpdater::v3::NCab {

// Splits a cabinet entry name ('\' or '/' between parts) into the single components of its place below the
// destination folder. False for a name that could land anywhere else: empty, absolute, with a drive or stream
// colon, or with an empty, "." or ".." part. A cabinet's names are data, whoever signed it.
bool SplitEntryName(std::string_view name, std::vector<std::string>& components);

}  // namespace XMLUpdater::v3::NCab
