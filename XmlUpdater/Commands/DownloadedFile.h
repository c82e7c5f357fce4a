#pragma once

#include "platform/core/UniqueFd.h"

#include <string>

namespace XMLUpdater::v3 {

// A file a download command just stored, reached through its folder's descriptor (a link in its place is never
// followed): checked, digested or deleted there.
class DownloadedFile {
public:
    explicit DownloadedFile(const std::wstring& path);
    // The entry `name` of a folder the caller holds open (borrowed); `path` names it for the host's validator.
    DownloadedFile(int folderFd, const std::string& name, const std::wstring& path);

    // The host's validator or the engine's own signature check, on the descriptor that is read.
    bool IsTrusted() const;
    // 32 lower-case hex digits; empty when the file cannot be read.
    std::wstring Md5() const;
    // errno; 0 when removed.
    int Delete() const;

private:
    std::wstring path_;
    std::string name_;
    platform::UniqueFd ownFolder_;
    int folder_ = -1;
};

}  // namespace XMLUpdater::v3
