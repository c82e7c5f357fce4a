#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace Installer {

// Which road an installation is on, kept on disk from just before the work on the machine begins until the road
// was completed, so that a start after a kill (or power loss) knows what was interrupted and takes that road
// again. The record is the file "<ProgramData>/Corvane/qdx/install-road" (mode 0600, root's), written whole by
// the atomic writer through the checked folder walk. Its text is two lines:
//   road=install        (or road=overinstall)
//   product=<the Product.AppID setting of the run, may be empty>
// A file is used rather than a registry value: the product keys are removed at exit when empty, and a value would
// go with its key.
class InstallRoadRecord {
public:
    enum class Road { Install, OverInstall };

    struct Entry {
        Road road = Road::Install;
        std::wstring product;
    };

    static constexpr const char* kFileName = "install-road";

    // Writes the record atomically; false (logged, with the cause in `error`) when it could not be written.
    static bool Write(const Entry& entry, std::error_code& error);
    static bool Write(const Entry& entry);
    // The record of an interrupted road; empty when there is none. A record that cannot be read or is not
    // well-formed is logged and counts as none.
    static std::optional<Entry> Read();
    // Removes the record; true when it is gone (or was never there).
    static bool Remove();

    static const wchar_t* RoadName(Road road);
    // The folder of the record (the maker's data folder under ProgramData).
    static std::filesystem::path Folder();

    // Test programs only (the record they link is built with it; the programs' record has no such seam): every
    // write fails at the rename with `error` (an errno value) as a full or failing disk makes it fail; 0: none.
    static void FailRenameForTesting(int error);
};

}  // namespace Installer
