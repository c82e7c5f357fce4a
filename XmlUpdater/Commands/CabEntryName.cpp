/*
 * Leaves the splitting and checking of cabinet entry names to the platform's archive-name
 * splitter.
 */
#include "XmlUpdater/Commands/CabEntryName.h"

#include "platform/filesystem/ArchiveEntryName.h"

namespace XMLUpdater::v3::NCab {

// One false result makes Parse refuse the whole cabinet before writing anything.
bool SplitEntryName(std::string_view name, std::vector<std::string>& components) {
    return platform::SplitArchiveEntryName(name, components);
}

}  // namespace XMLUpdater::v3::NCab
