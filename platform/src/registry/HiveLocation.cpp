#include "HiveLocation.h"

#include "platform/filesystem/CheckedFolder.h"
#include "platform/filesystem/MachineLayout.h"

#include <cerrno>
#include <sys/stat.h>

#include <utility>

namespace platform::registry {
namespace {

bool IsAtOrBelow(const std::filesystem::path& inner, const std::filesystem::path& outer) {
    const std::filesystem::path relative = inner.lexically_normal().lexically_relative(outer.lexically_normal());
    return !relative.empty() && *relative.begin() != "..";
}

bool Missing(const std::error_code& error) { return error == std::errc::no_such_file_or_directory; }

// The folder itself when it exists, else the nearest one above it that does.
std::filesystem::path NearestExisting(std::filesystem::path folder) {
    struct stat info {};
    while (::stat(folder.c_str(), &info) != 0 && errno == ENOENT && folder != folder.parent_path()) {
        folder = folder.parent_path();
    }
    return folder;
}

}  // namespace

HiveLocation::HiveLocation(std::filesystem::path base, std::filesystem::path folder, std::string fileName,
                           mode_t folderMode, mode_t fileMode)
    : base_(std::move(base)),
      folder_(std::move(folder)),
      fileName_(std::move(fileName)),
      folderMode_(folderMode),
      fileMode_(fileMode) {}

HiveLocation HiveLocation::Of(HiveKind kind) {
    // The machine-wide hives are readable by everyone and writable by their owner (root); a user's hive is private.
    switch (kind) {
        case HiveKind::Machine:
            return HiveLocation(MachineRoot(), MachinePath(MachinePlace::RegistryStore), "machine.db", 0755, 0644);
        case HiveKind::Users:
            return HiveLocation(MachineRoot(), MachinePath(MachinePlace::RegistryStore), "users.db", 0755, 0644);
        case HiveKind::User: break;
    }
    const std::filesystem::path data = MachinePath(MachinePlace::LocalAppData);
    const std::filesystem::path home = MachinePath(MachinePlace::UserProfile);
    // XDG data set outside $HOME is configuration as much as $HOME is: the walk starts there.
    std::filesystem::path base = IsAtOrBelow(data, home) ? home : data;
    return HiveLocation(std::move(base), data / "qdx-registry", "user.db", 0700, 0600);
}

int HiveLocation::Depth() const {
    int depth = 0;
    for (const auto& part : folder_.lexically_normal().lexically_relative(base_.lexically_normal())) {
        if (!part.empty() && part != ".") ++depth;
    }
    return depth;
}

UniqueFd HiveLocation::OpenFolder(bool create, std::error_code& error) const {
    CheckedFolderOptions options;
    options.createMissing = create;
    options.mode = folderMode_;
    UniqueFd folder = OpenCheckedFolder(base_, folder_, options, error);
    if (folder || !create || !Missing(error)) return folder;
    // A profile not made yet: its folders are made by the same walk from the nearest folder that exists.
    const std::filesystem::path start = NearestExisting(base_);
    if (start == base_) return folder;
    return OpenCheckedFolder(start, folder_, options, error);
}

UniqueFd HiveLocation::OpenNearestFolder(std::error_code& error, bool& whole) const {
    whole = false;
    CheckedFolderOptions options;
    options.createMissing = false;
    // One walk from the base that stops at the first folder missing on the way.
    UniqueFd current = OpenCheckedFolder(base_, base_, options, error);
    if (!current) {
        if (!Missing(error)) return current;
        const std::filesystem::path start = NearestExisting(base_);
        return OpenCheckedFolder(start, start, options, error);
    }
    for (const auto& part : folder_.lexically_normal().lexically_relative(base_.lexically_normal())) {
        if (part.empty() || part == ".") continue;
        UniqueFd next = OpenCheckedSubfolder(current.Get(), part.native(), options, error);
        if (!next) {
            if (!Missing(error)) return next;
            error.clear();
            return current;
        }
        current = std::move(next);
    }
    whole = true;
    return current;
}

}  // namespace platform::registry
