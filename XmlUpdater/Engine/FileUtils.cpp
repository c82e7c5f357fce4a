#include "XmlUpdater/Engine/FileUtils.h"

#include "XmlUpdater/Engine/XmlUpdaterLog.h"
#include "platform/AtomicFile.h"
#include "platform/FileSystem.h"
#include "platform/FolderRemoval.h"
#include "platform/ProcessInfo.h"
#include "platform/TextEncoding.h"
#include "platform/Win32Error.h"

#include <cerrno>
#include <system_error>

namespace XMLUpdater::v3 {
namespace {

namespace fs = std::filesystem;

constexpr const wchar_t* kSource = L"FileUtils";
constexpr std::uint32_t kErrorDiskFull = 112;
constexpr std::uint32_t kErrorDirectory = 267;

bool IsSeparator(wchar_t c) {
    return c == L'\\' || c == L'/';
}

bool IsFolder(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(path, error);
}

// Makes one folder; "already there as a folder" counts as made.
int MakeFolder(const fs::path& path) {
    std::error_code error;
    if (fs::create_directory(path, error)) return 0;
    if (!error || IsFolder(path)) return 0;
    return error.value() == 0 ? EIO : error.value();
}

int CreateTree(const std::wstring& text) {
    const fs::path path = ToFileSystemPath(text);
    if (IsFolder(path)) return 0;
    const std::size_t last = text.find_last_of(L"\\/");
    if (last == std::wstring::npos) return 0;
    const std::size_t first = text.find_first_of(L"\\/");
    if (last != first) {
        const int parent = CreateTree(text.substr(0, last));
        if (parent != 0) return parent;
    }
    return MakeFolder(path);
}

}  // namespace

fs::path ToFileSystemPath(const std::wstring& text) {
    std::wstring copy = text;
    for (wchar_t& c : copy) {
        if (c == L'\\') c = L'/';
    }
    return fs::path(platform::WideToUtf8(copy));
}

std::uint32_t Win32ErrorFromErrno(int error) noexcept {
    switch (error) {
        case 0: return platform::ERROR_SUCCESS;
        case ENOENT: return platform::ERROR_PATH_NOT_FOUND;
        case ENOTDIR: return kErrorDirectory;
        case EACCES:
        case EPERM:
        case EISDIR:
        case EROFS: return platform::ERROR_ACCESS_DENIED;
        case EEXIST: return platform::ERROR_ALREADY_EXISTS;
        case ENOSPC: return kErrorDiskFull;
        case ENOMEM: return platform::ERROR_NOT_ENOUGH_MEMORY;
        case EINVAL:
        case ENAMETOOLONG: return platform::ERROR_INVALID_PARAMETER;
        default: return platform::ERROR_INVALID_PARAMETER;
    }
}

bool CreateDir(const std::wstring& path) {
    if (MakeFolder(ToFileSystemPath(path)) == 0) return true;
    const std::size_t last = path.find_last_of(L"\\/");
    if (last == std::wstring::npos || last == 0) return false;
    if (!CreateDir(path.substr(0, last))) return false;
    return MakeFolder(ToFileSystemPath(path)) == 0;
}

std::wstring GetModuleDirectory() {
    std::error_code error;
    const fs::path program = platform::CurrentExecutablePath(error);
    if (program.empty()) return {};
    const std::wstring text = platform::Utf8ToWide(program.native());
    const std::size_t last = text.find_last_of(L'/');
    return last == std::wstring::npos ? text : text.substr(0, last + 1);
}

bool CreateDirectoryTree(const std::wstring& path, std::uint32_t& error) {
    if (path.empty()) {
        error = platform::ERROR_INVALID_PARAMETER;
        return false;
    }
    if (IsFolder(ToFileSystemPath(path))) {
        error = platform::ERROR_ALREADY_EXISTS;
        return true;
    }
    std::wstring absolute = path;
    if (!IsSeparator(path.front())) {
        std::error_code current;
        std::wstring folder = platform::Utf8ToWide(fs::current_path(current).native());
        if (current) folder.clear();
        absolute = folder + L"/" + path;
    }
    error = Win32ErrorFromErrno(CreateTree(absolute));
    return error == 0;
}

namespace NUtils {

bool StoreBufferInFile(const std::wstring& folder, const std::wstring& name, const std::uint8_t* bytes,
                       std::size_t count) {
    constexpr const wchar_t* kFunction = L"XMLUpdater::v3::NUtils::StoreBufferInFile";
    if (!folder.empty() && !CreateDir(folder)) {
        XMLUPDATER_LOG(1, kSource, kFunction, L"CreateDir failed for %s", folder.c_str());
        return false;
    }
    std::wstring path = folder;
    if (!path.empty() && !IsSeparator(path.back())) path += L'/';
    path += name;
    // Replaced whole through the folder's descriptor: a link planted at the name is replaced, never written
    // through, and a crash leaves the old file or the new one. A file that was there keeps its mode and owner.
    int openError = 0;
    const platform::UniqueFd folderFd =
        platform::OpenFolder(ToFileSystemPath(folder.empty() ? std::wstring(L".") : folder), openError);
    std::error_code error(openError, std::generic_category());
    platform::AtomicFile file;
    if (folderFd) file = platform::AtomicFile::Begin(folderFd.Get(), platform::WideToUtf8(name), {0644, true}, error);
    if (!file.IsOpen()) {
        XMLUPDATER_LOG(1, kSource, kFunction, L"CreateFile failed for %s: %d", path.c_str(),
                       static_cast<int>(Win32ErrorFromErrno(error.value())));
        return false;
    }
    if (!file.Write(bytes, count, error) || !file.Commit(error)) {
        XMLUPDATER_LOG(1, kSource, kFunction, L"WriteFile failed: %d",
                       static_cast<int>(Win32ErrorFromErrno(error.value())));
        return false;
    }
    return true;
}

bool DeleteReparsePoint(const std::wstring& path) {
    const platform::LinkRemovalResult result = platform::RemoveIfLink(ToFileSystemPath(path));
    switch (result.outcome) {
        case platform::LinkRemoval::NotFound:
            return result.error == 0 || result.error == ENOENT || result.error == ENOTDIR;
        case platform::LinkRemoval::NotALink:
        case platform::LinkRemoval::Removed:
            return true;
        case platform::LinkRemoval::Failed:
            return false;
    }
    return false;
}

}  // namespace NUtils
}  // namespace XMLUpdater::v3
