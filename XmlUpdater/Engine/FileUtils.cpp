/*
 * Turns path texts from scripts into file-system paths and does the engine's folder and file work
 * on them. Creating, opening and storing all pass through OpenFolderTree, which converts the text,
 * makes it absolute and hands it to the checked walk; the callers differ in whether missing
 * folders are made and in how a failure is reported. Nothing is kept between calls, but a relative
 * path depends on the current folder at that moment.
 */
#include "XmlUpdater/Engine/FileUtils.h"

#include "XmlUpdater/Engine/SubstitutionManager.h"
#include "XmlUpdater/Engine/XmlUpdaterLog.h"
#include "platform/core/ErrnoCodes.h"
#include "platform/core/Win32Error.h"
#include "platform/filesystem/AtomicFile.h"
#include "platform/filesystem/CheckedFolder.h"
#include "platform/filesystem/FileSystem.h"
#include "platform/process/ProcessInfo.h"
#include "platform/text/TextEncoding.h"

#include <cerrno>
#include <system_error>

namespace XMLUpdater::v3 {
namespace {

namespace fs = std::filesystem;

constexpr const wchar_t* kSource = L"FileUtils";
constexpr mode_t kFolderMode = 0755;

bool IsSeparator(wchar_t c) {
    return c == L'\\' || c == L'/';
}

// The folder of a script path, absolute against the current folder, reached by the checked walk: every folder
// from the root down opened through its parent without following a link, made root's (0755) where missing with
// `create`, refused where another user may change it.
platform::UniqueFd OpenFolderTree(const std::wstring& text, bool create, std::error_code& error) {
    // CreateDirectoryTree passes one error object through two walks, so the first walk's code must
    // be gone before the second starts.
    error.clear();
    const fs::path path = ToFileSystemPath(text);
    const fs::path absolute = path.is_absolute() ? path : fs::absolute(path, error);
    if (error) return {};
    platform::CheckedFolderOptions options;
    options.createMissing = create;
    options.mode = kFolderMode;
    // Normalising folds "." and ".." as text before a folder is opened: below /opt/a, the text
    // "x\..\b" becomes /opt/a/x/../b and then /opt/a/b, so x is not visited.
    return platform::OpenCheckedAbsoluteFolder(absolute.lexically_normal(), options, error);
}

}  // namespace

fs::path ToFileSystemPath(const std::wstring& text) {
    std::wstring copy = text;
    for (wchar_t& c : copy) {
        if (c == L'\\') c = L'/';
    }
    return fs::path(platform::WideToUtf8(copy));
}

std::uint32_t Win32ErrorFromErrno(int error) noexcept { return platform::Win32ErrorFromErrno(error); }

bool CreateDir(const std::wstring& path) {
    std::error_code error;
    return static_cast<bool>(OpenFolderTree(path, true, error));
}

std::wstring GetModuleDirectory() {
    std::error_code error;
    const fs::path program = platform::CurrentExecutablePath(error);
    if (program.empty()) return {};
    const std::wstring text = platform::Utf8ToWide(program.native());
    const std::size_t last = text.find_last_of(L'/');
    // Cutting one past the last slash keeps the separator: in "/opt/app/run" it sits at index 8,
    // and the first 9 characters are "/opt/app/".
    return last == std::wstring::npos ? text : text.substr(0, last + 1);
}

bool CreateDirectoryTree(const std::wstring& path, std::uint32_t& error) {
    if (path.empty()) {
        error = platform::ERROR_INVALID_PARAMETER;
        return false;
    }
    std::error_code walk;
    // Looking first without creating is what tells 183 from 0, because a creating walk also
    // succeeds on a folder that is already there.
    if (OpenFolderTree(path, false, walk)) {
        error = platform::ERROR_ALREADY_EXISTS;
        return true;
    }
    // Only a missing folder leads to a second walk; another failure, such as denied access, keeps
    // its code. Success leaves the code clear, which converts to 0 and makes the function return
    // true.
    if (walk == std::errc::no_such_file_or_directory) OpenFolderTree(path, true, walk);
    error = Win32ErrorFromErrno(walk.value());
    return error == 0;
}

platform::UniqueFd OpenCommandFolder(const std::wstring& path, bool create, std::error_code& error) {
    if (path.empty()) {
        error = std::make_error_code(std::errc::invalid_argument);
        return {};
    }
    return OpenFolderTree(path, create, error);
}

bool CheckCommandPath(const wchar_t* source, const wchar_t* function, const wchar_t* attribute,
                      const std::wstring& path) {
    // The absolute test sees the converted text, so "\data\x" passes as /data/x. The unknown
    // marker is searched for anywhere in the path, so "/opt/!UNKNOWN/a" is refused although it is
    // absolute.
    if (!path.empty() && ToFileSystemPath(path).is_absolute() && path.find(kUnknownValue) == std::wstring::npos) {
        return true;
    }
    XMLUPDATER_LOG(1, source, function, L"Refusing the %s path \"%s\": it is relative or holds an unknown value",
                   attribute, path.c_str());
    return false;
}

namespace NUtils {

bool StoreBufferInFile(const std::wstring& folder, const std::wstring& name, const std::uint8_t* bytes,
                       std::size_t count) {
    constexpr const wchar_t* kFunction = L"XMLUpdater::v3::NUtils::StoreBufferInFile";
    std::error_code error;
    // Made and opened by the checked walk: no link on the way is followed.
    const platform::UniqueFd folderFd = OpenFolderTree(folder.empty() ? std::wstring(L".") : folder, true, error);
    if (!folderFd) {
        XMLUPDATER_LOG(1, kSource, kFunction, L"CreateDir failed for %s", folder.c_str());
        return false;
    }
    // This joined path only feeds the log line; the file itself is named relative to the folder's
    // descriptor.
    std::wstring path = folder;
    if (!path.empty() && !IsSeparator(path.back())) path += L'/';
    path += name;
    // Replaced whole through the folder's descriptor: a link planted at the name is replaced, never written
    // through, and a crash leaves the old file or the new one. A file that was there keeps its mode and owner.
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
            // ENOENT and ENOTDIR (a parent is not a folder) both prove that nothing sits at the
            // path, which counts as success. Another errno leaves that open, so the answer is
            // false.
            return result.error == 0 || result.error == ENOENT || result.error == ENOTDIR;
        case platform::LinkRemoval::NotALink:
        case platform::LinkRemoval::Removed:
            return true;
        case platform::LinkRemoval::Failed:
        case platform::LinkRemoval::Refused:
            return false;
    }
    return false;
}

}  // namespace NUtils
}  // namespace XMLUpdater::v3
