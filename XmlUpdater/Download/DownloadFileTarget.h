#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

namespace XMLUpdater::v3 {

// The file a download lands in. The body is written to a temporary file beside the target (created exclusively,
// never through an existing name) that takes the target's name only when the download is complete; a temporary
// file that was not committed is removed when the object goes.
class DownloadFileTarget {
public:
    enum class BackupResult { NothingThere, Moved, Failed };

    // `folder` may use '\' as separator; the path is the folder, one separator and the name.
    DownloadFileTarget(const std::wstring& folder, const std::wstring& name);
    ~DownloadFileTarget();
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
    bool CloseTemporary(int& error);
    // Gives the closed temporary file the target's name.
    bool CommitTemporary(int& error);

private:
    struct FileCloser {
        void operator()(std::FILE* file) const noexcept { std::fclose(file); }
    };

    std::wstring targetText_;
    std::filesystem::path target_;
    std::filesystem::path temporary_;
    std::unique_ptr<std::FILE, FileCloser> file_;
    bool committed_ = false;
};

}  // namespace XMLUpdater::v3
