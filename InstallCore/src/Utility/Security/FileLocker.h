#pragma once

#include "platform/core/UniqueFd.h"

#include <functional>
#include <memory>
#include <string>

namespace InstallCore {

// Holds a program or library file open from its check to its use, so that the file checked is the file loaded or
// run. Linux has no share-deny lock: instead the file must be one that only root or the owner of the running
// program can change (so its bytes cannot change under the descriptor), and it is used from this descriptor,
// never again by path.
class FileLocker {
public:
    explicit FileLocker(platform::UniqueFd file) noexcept : file_(std::move(file)) {}
    virtual ~FileLocker() = default;
    FileLocker(const FileLocker&) = delete;
    FileLocker& operator=(const FileLocker&) = delete;

    int Get() const noexcept { return file_.Get(); }

    // Opens the file read-only (a link as its last component is refused) and checks it (Check). Null (logged) when
    // any of it fails.
    static std::unique_ptr<FileLocker> LockAndValidate(const std::wstring& path);

    // The check on a file the caller holds open: who may change it, then its signature. False (logged) when it
    // fails, with `reason`, when given, saying why in a few words. Fits platform::ProgramCheck, so a verified launch
    // checks what a locker checks.
    static bool Check(int file, const std::wstring& path, std::string* reason = nullptr);

    // Called after each check that passed, before the file is used: lets a test swap the path in between.
    static void SetCheckedHookForTesting(std::function<void()> hook);

private:
    platform::UniqueFd file_;
};

}  // namespace InstallCore
