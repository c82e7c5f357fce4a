/*
 * Writes a download to a temporary file and gives it its final name only at the end. The expected
 * order is MoveExistingAside if a backup is wanted, then CreateTemporary, Write as often as
 * needed, CloseTemporary and CommitTemporary. The steps share the folder descriptor, the temporary
 * file and closed_, which separates the writing phase from the commit. Failures are returned as
 * error numbers.
 */
#include "XmlUpdater/Download/DownloadFileTarget.h"

#include "XmlUpdater/Engine/FileUtils.h"
#include "platform/text/TextEncoding.h"
#include "platform/volume/DirectoryFiles.h"

#include <cerrno>
#include <system_error>

namespace XMLUpdater::v3 {
namespace {

// A download is a file like any other the user could have saved there.
constexpr mode_t kDownloadMode = 0644;

std::wstring WithForwardSlashes(std::wstring text) {
    for (wchar_t& c : text) {
        if (c == L'\\') c = L'/';
    }
    return text;
}

}  // namespace

// Does not report a folder that cannot be opened: the error is kept, and MoveExistingAside and
// CreateTemporary return it later.
DownloadFileTarget::DownloadFileTarget(const std::wstring& folder, const std::wstring& name)
    : name_(platform::WideToUtf8(name)) {
    std::wstring text = WithForwardSlashes(folder);
    if (!text.empty() && text.back() != L'/') text.push_back(L'/');
    text += name;
    // Serves only as text for the backup path; file operations use name_ relative to the
    // descriptor. Folder "out\new" and name "a.txt" give "out/new/a.txt".
    targetText_ = text;
    // The folder is reached by the checked road (no link followed, no folder others may change) and every step
    // below works through its descriptor.
    std::error_code error;
    folder_ = OpenCommandFolder(folder.empty() ? std::wstring(L".") : folder, false, error);
    folderError_ = error.value();
}

bool DownloadFileTarget::IsPlainFileName(const std::wstring& name) {
    if (name.empty() || name == L"." || name == L"..") return false;
    // The explicit length 3 makes the NUL part of the set; without it the literal would end there
    // and a name with an embedded NUL would pass.
    return name.find_first_of(std::wstring(L"/\\\0", 3)) == std::wstring::npos;
}

bool DownloadFileTarget::IsFolder(const std::wstring& folder) {
    std::error_code error;
    return !folder.empty() && OpenCommandFolder(folder, false, error);
}

DownloadFileTarget::BackupResult DownloadFileTarget::MoveExistingAside(std::wstring& backupPathText, int& error) {
    if (!folder_) {
        error = folderError_;
        return BackupResult::Failed;
    }
    platform::EntryFacts facts;
    int statError = 0;
    // Here backupPathText and error keep the values the caller gave them.
    if (!platform::StatAt(folder_.Get(), name_, facts, statError)) return BackupResult::NothingThere;
    backupPathText = targetText_ + L".bak";
    const std::string backup = name_ + ".bak";
    int ignored = 0;
    // Drops an older backup. The result is ignored because there is often none, and the rename
    // below reports its own failure.
    platform::RemoveFileAt(folder_.Get(), backup, ignored);
    if (!platform::RenameAt(folder_.Get(), name_, folder_.Get(), backup, error)) return BackupResult::Failed;
    return BackupResult::Moved;
}

bool DownloadFileTarget::CreateTemporary(int& error) {
    if (!folder_) {
        error = folderError_;
        return false;
    }
    std::error_code created;
    file_ = platform::AtomicFile::Begin(folder_.Get(), name_, {kDownloadMode, false}, created);
    closed_ = false;
    error = created.value();
    return file_.IsOpen();
}

bool DownloadFileTarget::Write(const std::uint8_t* data, std::size_t length, int& error) {
    std::error_code written;
    if (!file_.IsOpen() || closed_) {
        error = EBADF;
        return false;
    }
    if (!file_.Write(data, length, written)) {
        // Falls back to EIO so that a failed write does not report error 0, which would read as
        // success.
        error = written.value() != 0 ? written.value() : EIO;
        return false;
    }
    return true;
}

bool DownloadFileTarget::CloseTemporary(int& error) {
    std::error_code synced;
    if (!file_.IsOpen() || closed_) {
        error = EBADF;
        return false;
    }
    // Flushes the data before the file can get its final name. If this fails, closed_ stays false
    // and CommitTemporary refuses.
    if (!file_.Sync(synced)) {
        error = synced.value();
        return false;
    }
    // From here on Write is refused with EBADF, so nothing unsynced can be added before the
    // commit.
    closed_ = true;
    return true;
}

bool DownloadFileTarget::CommitTemporary(int& error) {
    std::error_code committed;
    if (!file_.IsOpen() || !closed_) {
        error = EBADF;
        return false;
    }
    if (!file_.Commit(committed)) {
        error = committed.value();
        return false;
    }
    return true;
}

}  // namespace XMLUpdater::v3
