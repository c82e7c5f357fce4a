#pragma once

#include "platform/UniqueFd.h"

#include <memory>
#include <string>

namespace InstallCore {

// A program file held open from its signature check until it has been started from that very descriptor, so the
// file that was checked is the file that runs. Only root can change the folder it lies in.
class FileLocker {
public:
    explicit FileLocker(platform::UniqueFd file) : file_(std::move(file)) {}
    virtual ~FileLocker() = default;

    int Fd() const noexcept { return file_.Get(); }

    // Opens the regular file `name` of the open folder (a link is refused), checks its signature on the descriptor
    // and hands it over; null when it cannot be opened or is not validly signed. `path` names it in log lines.
    static std::unique_ptr<FileLocker> LockAndValidate(int folderFd, const std::string& name, const std::wstring& path);

private:
    platform::UniqueFd file_;
};

}  // namespace InstallCore
