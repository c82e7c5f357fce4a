#pragma once
// Makes a signed catalog: the member list of platform::trust::CatalogStore, signed with the appended signature.

#include "tools/codesign/AppendedSigner.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tools::catalog {

// The catalog's bytes for `files`, each listed under its file name. Empty on failure, with the reason in `error`.
std::vector<std::uint8_t> MakeCatalog(const std::vector<std::filesystem::path>& files,
                                      const tools::codesign::SigningIdentity& identity, std::string& error);

// Writes the catalog for `files` to `catalog` (written beside it, then renamed over it).
bool WriteCatalog(const std::filesystem::path& catalog, const std::vector<std::filesystem::path>& files,
                  const tools::codesign::SigningIdentity& identity, std::string& error);

}  // namespace tools::catalog
