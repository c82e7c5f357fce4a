#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace InstallCore {

// Whether a program or library of this system may be started or loaded: a real file carrying the maker's valid
// signature (or any file, when the machine runs in test-signing mode).
class FileValidator {
public:
    // The path is used exactly as passed.
    static bool Validate(const std::wstring& path);
    // The same check on a file the caller opened and then uses itself (fexecve, dlopen of /proc/self/fd/N), so the
    // file checked is the file used. `path` only names it in the log; `reason`, when given, gets why a refused file
    // was refused, in the log's words.
    static bool Validate(int file, const std::wstring& path, std::string* reason = nullptr);
    // The same check on bytes the program holds in memory (a file carried in its own image), never read from disk.
    static bool Validate(std::span<const std::uint8_t> bytes, const std::wstring& path);

    // Checks the file at `path` ahead of a Validate of the same file through a descriptor, which then answers from
    // the trust cache while the file keeps its identity. Decides and logs nothing of its own.
    static void Prefetch(const std::wstring& path);
    // Loads the newest signer content now, so that the first check does not wait for it. Decides and logs
    // nothing of its own.
    static void Prepare();

    // The decision with the test-signing flag given.
    static bool ValidateWith(const std::wstring& path, bool testSigning);
    static bool ValidateWith(int file, const std::wstring& path, bool testSigning, std::string* reason = nullptr);
    static bool ValidateWith(std::span<const std::uint8_t> bytes, const std::wstring& path, bool testSigning);
};

}  // namespace InstallCore
