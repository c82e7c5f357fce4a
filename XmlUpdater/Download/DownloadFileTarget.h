#pragma once

#include "platform/core/UniqueFd.h"
#include "platform/filesystem/AtomicFile.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace XMLUpdater::v3 {

// The file a download lands in. The destination folder is opened once, by the checked road (from the root down,
// no link followed, no folder another user may change), and every step works through its descriptor. The body is written to an exclusive temporary file beside the target (platform::AtomicFile) that
// takes the target's name only when the download is complete, flushed to the disk before and after the rename; a
// temporary file that was not committed is removed when the object goes.
class DownloadFileTarget {
public:
    enum class BackupResult { NothingThere, Moved, Failed };

    // `folder` may use '\' as separator; the path is the folder, one separator and the name.
    DownloadFileTarget(const std::wstring& folder, const std::wstring& name);
    DownloadFileTarget(const DownloadFileTarget&) = delete;
    DownloadFileTarget& operator=(const DownloadFileTarget&) = delete;

    // A single path component: not empty, not "." or "..", without '/', '\' or NUL.
    static bool IsPlainFileName(const std::wstring& name);
    static bool IsFolder(const std::wstring& folder);

    const std::wstring& TargetPathText() const noexcept { return targetText_; }

    // Renames whatever is at the target to "<target>.bak" (an older .bak is deleted first). `error` is an errno.
    BackupResult MoveExistingAside(std::wstring& backupPathText, int& error);
    bool CreateTemporary(int& error);
    bool Write(const std::uint8_t* data, std::size_t length, int& error);
    // Ends writing: the temporary file gets its mode and is flushed to the disk.
    bool CloseTemporary(int& error);
    // Gives the closed temporary file the target's name and flushes the folder.
    bool CommitTemporary(int& error);

private:
    std::wstring targetText_;
    std::string name_;
    platform::UniqueFd folder_;
    int folderError_ = 0;
    platform::AtomicFile file_;
    bool closed_ = false;
};

}  // namespace XMLUpdater::v3
