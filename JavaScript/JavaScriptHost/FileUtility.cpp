/*
 * Loads a script file into a wide string in one read, checking its size before the buffer is
 * allocated; failures come back as an empty string.
 */
#include "JavaScript/JavaScriptHost/FileUtility.h"

#include "Integration/core_log.h"
#include "platform/filesystem/FileSystem.h"
#include "platform/text/TextEncoding.h"

#include <cstring>
#include <exception>
#include <ios>
#include <string>

namespace Corvane::Script {

std::wstring ReadScriptFile(const wchar_t* path) noexcept {
    if (path == nullptr || path[0] == L'\0') {
        CORE_LOG(4, L"Empty file name was passed");
        return {};
    }
    // The function is noexcept, so an exception leaving it would end the process; a failed buffer
    // allocation, for one, is caught and logged below.
    try {
        int error = 0;
        const platform::UniqueFd file = platform::OpenFileForReading(platform::WideToUtf8(path), error);
        if (file.Get() < 0) return {};
        std::uint64_t size = 0;
        // An empty file and a failed size query end alike, without a log line.
        if (!platform::GetFileSize(file.Get(), size, error) || size == 0) return {};
        // The size is taken whole; a script this large is refused rather than cut.
        if (size > kMaxScriptFileSize) {
            // The limit itself still passes: 67108864 bytes are read, 67108865 are refused.
            CORE_LOG(4, L"Script file %ls is %llu bytes, above the limit of %llu bytes: not read", path,
                     static_cast<unsigned long long>(size), static_cast<unsigned long long>(kMaxScriptFileSize));
            return {};
        }
        std::string bytes(static_cast<std::size_t>(size), '\0');
        if (!platform::ReadFileFromStart(file.Get(), bytes.data(), bytes.size(), error)) return {};
        // The string's own terminator bounds strlen when the file has no NUL. Ten bytes holding
        // "var a;", a NUL and "xyz" shrink to 6.
        bytes.resize(std::strlen(bytes.c_str()));
        return platform::Utf8ToWide(bytes);
    } catch (const std::ios_base::failure& failure) {
        CORE_LOG(4, L"Exception opening file (%ls) : %hs", path, failure.what());
    } catch (...) {
        CORE_LOG(4, L"Unhandled exception occured while trying to read file (%ls)", path);
    }
    return {};
}

}  // namespace Corvane::Script
