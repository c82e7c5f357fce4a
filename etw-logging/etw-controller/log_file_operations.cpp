/*
 * Lists, deletes, renames and backs up log files. The path operations split the path, open its
 * folder and then act on the bare name relative to that descriptor; a backup is a rename to a
 * generated name in the same folder. Since the public functions are noexcept, exceptions raised
 * inside their try blocks become error codes, which are logged. Enumeration returns no code, so
 * its caller sees a failure only as a shorter or empty list.
 */
#include "etw-logging/etw-controller/log_file_operations.h"

#include <algorithm>
#include <string>

#include "core_tech/error_category.h"
#include "core_tech/error_report.h"
#include "etw-logging/detail/self_log.h"
#include "etw-logging/etw-controller/log_file_names.h"
#include "platform/filesystem/FileSystem.h"
#include "platform/text/TextEncoding.h"
#include "platform/volume/DirectoryFiles.h"

namespace etw_logging::v1 {
namespace {

std::error_code errno_code(int error) noexcept { return {error, std::system_category()}; }

// A printf precision argument must be an int, while size() is wider.
int length_of(std::wstring_view text) noexcept { return static_cast<int>(text.size()); }

// The folder of a path (opened safely) and the name inside it.
struct located_file {
    // The open descriptor ties the operation to the folder that was opened, even if its path is
    // renamed or replaced in the meantime.
    platform::UniqueFd folder;
    std::string name;
};

// Does not report failure itself: the caller must test the descriptor for a negative value before
// using the name, and then read error.
located_file locate(std::wstring_view path, int& error) {
    const path_parts parts = split_path(path);
    std::wstring_view parent = parts.parent;
    // The size test keeps "/" whole for a file in the root. A bare file name has an empty parent
    // and is looked up in the current folder, ".".
    if (parent.size() > 1 && parent.back() == L'/') parent.remove_suffix(1);
    located_file file;
    file.folder = platform::OpenOwnedFolder(parent.empty() ? std::string(".") : platform::WideToUtf8(parent), error);
    // Takes file_name rather than name, so a ':' and what follows it stay part of the name on
    // disk.
    file.name = platform::WideToUtf8(parts.file_name);
    return file;
}

}  // namespace

std::vector<log_file_entry> enumerate_log_files(std::wstring_view folder, std::stop_token stop) noexcept {
    // Declared outside the try block so that entries gathered before a failure survive it.
    std::vector<log_file_entry> entries;
    try {
        int error = 0;
        const platform::UniqueFd fd = platform::OpenOwnedFolder(platform::WideToUtf8(folder), error);
        if (fd.Get() < 0) throw std::system_error(errno_code(error), "directory_iterator::directory_iterator");
        std::vector<platform::FolderEntry> listed;
        if (!platform::ListFolder(fd.Get(), listed, error)) {
            throw std::system_error(errno_code(error), "directory_iterator::directory_iterator");
        }
        std::wstring base(folder);
        if (!base.empty() && base.back() != L'/') base += L'/';
        for (const auto& item : listed) {
            // Tested before each entry is examined, so a long listing ends early. The throw goes
            // to the handler below, and the entries so far are still returned.
            if (stop.stop_requested()) {
                self_log({}, ETW_SELF_LOG_SITE(95, L"[etw] enumeration cancelled"));
                throw std::system_error(core_tech::v1::make_generic_error(std::errc::operation_canceled));
            }
            platform::EntryFacts facts;
            // A failed query, as when the file vanished after the listing, does not end the loop;
            // the facts are reset so that nothing half filled is used.
            if (!platform::StatAt(fd.Get(), item.name, facts, error)) facts = {};
            // A link planted in the folder is nobody's log file.
            if (facts.type == platform::EntryType::Link) continue;
            // Counts the smaller of length and disk space: a sparse file of 100 MB with 4 MB
            // allocated counts as 4 MB, and a 10-byte file in a 4096-byte block as 10.
            entries.push_back({base + platform::Utf8ToWide(item.name), std::min(facts.size, facts.allocated),
                               facts.creation_time, 0, 0});
        }
    } catch (...) {
        const std::error_code error = core_tech::v1::make_error_from_current_exception();
        self_log(error, ETW_SELF_LOG_SITE(112, L"[etw] enumeration failed for '%.*ls' -- returning partial results"),
                 length_of(folder), folder.data());
    }
    // Runs after the handler too, so partial results are filtered as well. An empty file with a
    // creation time stays.
    std::erase_if(entries, [](const log_file_entry& entry) { return entry.size == 0 && entry.creation_time == 0; });
    return entries;
}

std::error_code remove_log_file(std::wstring_view path) noexcept {
    self_log({}, ETW_SELF_LOG_SITE(130, L"[etw] deleting '%.*ls'"), length_of(path), path.data());
    std::error_code result;
    try {
        int error = 0;
        located_file file = locate(path, error);
        // The removal is tried only with an open folder, so error belongs to whichever step
        // failed.
        if (file.folder.Get() < 0 || !platform::RemoveFileAt(file.folder.Get(), file.name, error)) {
            result = errno_code(error);
        }
    } catch (...) {
        result = core_tech::v1::make_error_from_current_exception();
    }
    if (result) {
        self_log(result, ETW_SELF_LOG_SITE(136, L"[etw] failed to delete '%.*ls'"), length_of(path), path.data());
    }
    return result;
}

std::error_code rename_log_file(std::wstring_view from, std::wstring_view to) noexcept {
    self_log({}, ETW_SELF_LOG_SITE(150, L"[etw] renaming '%.*ls' -> '%.*ls'"), length_of(from), from.data(),
             length_of(to), to.data());
    std::error_code result;
    try {
        int error = 0;
        located_file source = locate(from, error);
        located_file target;
        // The target is opened only once the source is, because a second attempt could overwrite
        // the error of the first.
        if (source.folder.Get() >= 0) target = locate(to, error);
        if (source.folder.Get() < 0 || target.folder.Get() < 0 ||
            !platform::RenameAt(source.folder.Get(), source.name, target.folder.Get(), target.name, error)) {
            result = errno_code(error);
        }
    } catch (...) {
        result = core_tech::v1::make_error_from_current_exception();
    }
    if (result) {
        self_log(result, ETW_SELF_LOG_SITE(160, L"[etw] rename failed for '%.*ls' -> '%.*ls'"), length_of(from),
                 from.data(), length_of(to), to.data());
    }
    return result;
}

std::error_code backup_log_file(std::wstring_view path) noexcept {
    std::error_code result;
    try {
        // Building the name can throw, which is why a try block surrounds a noexcept rename. A
        // failed rename is logged twice, there with both paths and again below as a failed backup.
        result = rename_log_file(path, make_backup_name(path));
    } catch (...) {
        result = core_tech::v1::make_error_from_current_exception();
    }
    if (result) {
        self_log(result, ETW_SELF_LOG_SITE(175, L"[etw] failed to make backup of '%.*ls'"), length_of(path),
                 path.data());
    }
    return result;
}

}  // namespace etw_logging::v1
