#pragma once

#include "platform/UniqueFd.h"

#include <memory>
#include <string>

namespace Presenter {

// Holds a presenter library open from its check to its load, so that the file checked is the file loaded. Linux has
// no share-deny lock: instead the file must be one that only root or the owner of the host program can change, and
// it is loaded from this descriptor, never again by path.
class FileLocker {
public:
    explicit FileLocker(platform::UniqueFd file) noexcept : file_(std::move(file)) {}
    virtual ~FileLocker() = default;
    FileLocker(const FileLocker&) = delete;
    FileLocker& operator=(const FileLocker&) = delete;

    int Get() const noexcept { return file_.Get(); }

    // Opens the file read-only (a link as its last component is refused), checks who may change it and its
    // signature on that descriptor. Null (logged) when any of it fails.
    static std::unique_ptr<FileLocker> LockAndValidate(const std::wstring& path);

private:
    platform::UniqueFd file_;
};

}  // namespace Presenter
