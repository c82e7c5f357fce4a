#pragma once

#include <string>

namespace XMLUpdater::v3 {

// The host's answer to whether a downloaded, extracted or started file may be trusted.
class IFileValidator {
public:
    virtual ~IFileValidator() = default;
    virtual bool Validate(const std::wstring& path) = 0;
    // The same question for a file the caller opened and then uses through `descriptor` (runs it, unpacks it),
    // so that the file judged is the file used; `path` only names it. A validator that cannot judge an open file
    // refuses it.
    virtual bool Validate(int descriptor, const std::wstring& path) {
        (void)descriptor;
        (void)path;
        return false;
    }
    // Looks at the file at `path` ahead of a Validate of the same file, so that Validate can answer from what
    // this found while the file keeps its identity. Decides nothing and refuses nothing; may run on any thread.
    virtual void Prefetch(const std::wstring& path) { (void)path; }
    // Readies what every check needs (the signer content) ahead of the first check of a command list, so that
    // no check waits for it. Decides nothing and refuses nothing; may run on any thread.
    virtual void Prepare() {}
};

}  // namespace XMLUpdater::v3
