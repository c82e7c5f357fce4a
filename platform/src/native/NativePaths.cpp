/*
 * Turns native and Win32 path spellings into UTF-8 Linux paths with forward slashes, and asks the
 * kernel about descriptors and parent folders. The converters check the wide text first and write
 * their output only on success, so callers must test the status before using it.
 */
#include "NativePaths.h"

#include "platform/native/NativeFile.h"
#include "platform/text/TextEncoding.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

std::string SlashPath(std::wstring_view text) {
    std::string path = WideToUtf8(text);
    for (char& c : path) {
        // Working byte by byte is enough, since UTF-8 never uses the backslash byte inside a
        // longer character.
        if (c == '\\') c = '/';
    }
    return path;
}

}  // namespace

std::string DescriptorPath(int fd) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::string target(PATH_MAX, '\0');
    const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
    if (length < 0) return {};
    // readlink adds no terminator, so its return value sets the length.
    target.resize(static_cast<std::size_t>(length));
    return target;
}

// "/x" checks "/", and "a/b" checks "a" below folder. A bare "b" needs no check, as folder itself
// is the parent.
bool ParentExists(int folder, const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return true;
    const std::string parent = slash == 0 ? std::string("/") : path.substr(0, slash);
    struct stat info {};
    return ::fstatat(folder, parent.c_str(), &info, 0) == 0 && S_ISDIR(info.st_mode);
}

NTSTATUS LinuxPathFromNativeName(const UnicodeString& name, std::string& path) {
    // Length counts bytes, so it must divide evenly into characters.
    if (name.Buffer == nullptr || name.Length % sizeof(wchar_t) != 0) return STATUS_OBJECT_NAME_INVALID;
    const std::wstring_view text(name.Buffer, name.Length / sizeof(wchar_t));
    constexpr std::wstring_view kPrefix = L"\\??\\";
    if (text.substr(0, kPrefix.size()) != kPrefix) return STATUS_OBJECT_PATH_NOT_FOUND;
    const std::wstring_view rest = text.substr(kPrefix.size());
    if (rest.empty() || (rest.front() != L'/' && rest.front() != L'\\')) return STATUS_OBJECT_PATH_NOT_FOUND;
    // An embedded null would cut the path short at c_str().
    if (rest.find(L'\0') != std::wstring_view::npos) return STATUS_OBJECT_NAME_INVALID;
    path = SlashPath(rest);
    return STATUS_SUCCESS;
}

NTSTATUS RelativeNativeName(const UnicodeString& name, std::string& path) {
    if (name.Buffer == nullptr || name.Length % sizeof(wchar_t) != 0) return STATUS_OBJECT_NAME_INVALID;
    const std::wstring_view text(name.Buffer, name.Length / sizeof(wchar_t));
    // A leading slash would make openat ignore the root folder. The name must not be empty here;
    // OpenByAttributes handles that case itself.
    if (text.front() == L'\\' || text.front() == L'/') return STATUS_OBJECT_NAME_INVALID;
    if (text.find(L'\0') != std::wstring_view::npos) return STATUS_OBJECT_NAME_INVALID;
    path = SlashPath(text);
    return STATUS_SUCCESS;
}

NTSTATUS LinuxPathFromWin32Path(const wchar_t* path, std::string& linuxPath) {
    std::wstring_view text(path);
    // Must precede the prefix strip, which would leave "UNC\..." to pass as a relative path.
    if (text.substr(0, 8) == L"\\\\?\\UNC\\") return STATUS_OBJECT_PATH_NOT_FOUND;
    if (text.substr(0, 4) == L"\\\\?\\" || text.substr(0, 4) == L"\\\\.\\") text.remove_prefix(4);
    if (text.empty()) return STATUS_OBJECT_NAME_INVALID;
    if (text.substr(0, 2) == L"\\\\" || text.substr(0, 2) == L"//") return STATUS_OBJECT_PATH_NOT_FOUND;
    linuxPath = SlashPath(text);
    return STATUS_SUCCESS;
}

}  // namespace platform
