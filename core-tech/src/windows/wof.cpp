/*
 * Answers whether a file has WOF backing and whether that backing is corrupt, removes it, and
 * swaps a rebuilt file into the place of a damaged one. The requests on backing go through the
 * current compression volume, and its error codes steer the result: several of them mean "no"
 * instead of failure. The path forms open handles of their own for the handle forms to use. In
 * recovery the volume first writes a rebuilt copy, and only then may renames put it in place.
 */
#include "core_tech/wof.h"

#include <string>

#include "core_tech/compression_volume.h"
#include "core_tech/error_category.h"
#include "core_tech/error_report.h"
#include "platform/core/ErrnoCodes.h"
#include "platform/text/TextEncoding.h"
#include "platform/volume/DirectoryFiles.h"
#include "platform/volume/VolumeCompression.h"

namespace core_tech::v1 {
namespace {

constexpr wchar_t wof_stream[] = L":WofCompressedData";

// A negative descriptor marks failure. The error is already a Win32 code here, unlike the errno
// values that locate and move_entry must convert.
outcome<platform::UniqueFd> open_item(std::wstring_view path) {
    std::uint32_t error = 0;
    platform::UniqueFd handle = platform::OpenForCompression(platform::WideToUtf8(path), error);
    if (handle.Get() < 0) return make_win32_error(error);
    return handle;
}

// The folder of a path, opened without following a link, and the name inside it.
struct located {
    // Stays open as long as the struct lives, so later renames and removals work relative to this
    // folder.
    platform::UniqueFd folder;
    std::string name;
};

// Splits at the last slash: "dir/a.txt" gives folder "dir" and name "a.txt", while "a.txt" gives
// folder ".". Only the folder is opened, so the name itself need not exist yet.
outcome<located> locate(std::wstring_view path) {
    const std::string text = platform::WideToUtf8(path);
    const std::size_t slash = text.rfind('/');
    located result;
    result.name = slash == std::string::npos ? text : text.substr(slash + 1);
    // For "/a.txt" the part before the slash is empty, hence the separate case for the root.
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : text.substr(0, slash);
    int error = 0;
    result.folder = platform::OpenOwnedFolder(parent, error);
    if (result.folder.Get() < 0) return make_win32_error(platform::Win32ErrorFromErrno(error));
    return result;
}

// The result is an error code, so a caller's "if (move_entry(...))" is taken when the move failed.
std::error_code move_entry(const located& from, const located& to) {
    int error = 0;
    if (platform::RenameAt(from.folder.Get(), from.name, to.folder.Get(), to.name, error)) return success_code();
    return make_win32_error(platform::Win32ErrorFromErrno(error));
}

void remove_ignoring_failure(const located& file) {
    int error = 0;
    (void)platform::RemoveFileAt(file.folder.Get(), file.name, error);
}

}  // namespace

outcome<int> is_wof_compressed(int handle) noexcept {
    auto answer = current_compression_volume().get_external_backing(handle);
    if (!answer) {
        const std::error_code error = answer.error();
        // Both codes are an answer, not a failure: the file has no backing, or the request is not
        // supported for it.
        if (error == make_win32_error(error_object_not_externally_backed) ||
            error == make_win32_error(error_invalid_function)) {
            return wof_algorithm_none_value;
        }
        return error;
    }
    const wof_backing_answer& backing = answer.value();
    // An algorithm number is passed on only from an answer of the exact size, from the file
    // provider, and in the range 0 to 3.
    if (backing.bytes != wof_answer_bytes || backing.provider != wof_provider_file || backing.algorithm >= 4) {
        return make_generic_error(std::errc::not_supported);
    }
    return static_cast<int>(backing.algorithm);
}

outcome<int> is_wof_compressed(std::wstring_view path) noexcept {
    try {
        auto handle = open_item(path);
        if (!handle) return handle.error();
        return is_wof_compressed(handle.value().Get());
    } catch (...) {
        return make_error_from_current_exception();
    }
}

outcome<bool> wof_is_corrupt(std::wstring_view path) noexcept {
    try {
        auto algorithm = is_wof_compressed(path);
        if (!algorithm) {
            const std::error_code error = algorithm.error();
            // A backing of a foreign or unknown kind cannot have this corruption, so these errors
            // answer false.
            if (error == make_win32_error(error_not_a_reparse_point) ||
                error == make_win32_error(error_external_backing_provider_unknown) ||
                error == make_generic_error(std::errc::not_supported)) {
                return false;
            }
            return error;
        }
        if (algorithm.value() == wof_algorithm_none_value) return false;
        auto handle = open_item(path);
        if (!handle) return handle.error();
        compression_volume& volume = current_compression_volume();
        const std::error_code corrupt = make_win32_error(error_wof_file_resource_table_corrupt);
        // Two probes, because the first can succeed on a file whose damage shows only in the
        // second. Any other read error is returned as an error, not as true.
        for (const bool last_byte : {false, true}) {
            const std::error_code error = volume.probe_read(handle.value().Get(), last_byte);
            if (error == corrupt) return true;
            if (error) return error;
        }
        return false;
    } catch (...) {
        return make_error_from_current_exception();
    }
}

// True means the backing was removed, by either call; false means there was none to remove.
outcome<bool> delete_external_backing(int handle) noexcept {
    compression_volume& volume = current_compression_volume();
    const std::error_code first = volume.delete_external_backing(handle);
    if (!first) return true;
    const std::error_code second = volume.delete_reparse_point(handle, io_reparse_tag_wof);
    if (!second) return true;
    if (second == make_win32_error(error_not_a_reparse_point)) {
        // Without a reparse point the first error decides: an unknown provider gives true,
        // anything else false.
        return first == make_win32_error(error_external_backing_provider_unknown);
    }
    return second;
}

outcome<void> remove_wof_compression(std::wstring_view path) noexcept {
    try {
        bool removed = false;
        {
            // The inner block closes this handle before the stream is deleted by path.
            auto handle = open_item(path);
            if (!handle) return handle.error();
            auto deleted = delete_external_backing(handle.value().Get());
            if (!deleted) return deleted.error();
            removed = deleted.value();
        }
        const std::error_code stream = current_compression_volume().delete_stream(path, wof_stream);
        // Win32 errors 2 and 3 are file and path not found: no stream is left, which is the goal.
        // Error 5, access denied, is tolerated only if the backing was removed.
        if (stream && stream != make_win32_error(2) && stream != make_win32_error(3)) {
            if (stream != make_win32_error(5)) return stream;
            if (!removed) return make_win32_error(error_wof_file_resource_table_corrupt);
        }
        if (removed) return {};
        // Reached when no backing was removed: a remaining WOF reparse point is taken off, and
        // having none counts as success.
        auto handle = open_item(path);
        if (!handle) return handle.error();
        const std::error_code error = current_compression_volume().delete_reparse_point(handle.value().Get(),
                                                                                      io_reparse_tag_wof);
        if (error && error != make_win32_error(error_not_a_reparse_point)) return error;
        return {};
    } catch (...) {
        return make_error_from_current_exception();
    }
}

// Accepts "C:\x" and "\\?\C:\x", whose prefix is cut off first; "\\server\share" fails because its
// second character is no colon.
outcome<void> check_volume_path(std::wstring_view path) noexcept {
    if (path.size() >= 4 && (path.substr(0, 4) == L"\\\\?\\" || path.substr(0, 4) == L"\\??\\")) {
        path.remove_prefix(4);
    }
    if (path.size() < 2 || path[1] != L':') return make_generic_error(std::errc::invalid_argument);
    return {};
}

outcome<void> replace_inplace(std::wstring_view file, std::wstring_view rebuilt) noexcept {
    try {
        // All three folders are opened before anything moves, so a failure up to here leaves both
        // files as they were.
        auto target = locate(file);
        if (!target) return target.error();
        auto source = locate(rebuilt);
        if (!source) return source.error();
        auto backup = locate(std::wstring(file) + L".wof-corrupt");
        if (!backup) return backup.error();
        remove_ignoring_failure(backup.value());
        // From here until the next move succeeds, nothing stands under the file's own name.
        if (const std::error_code error = move_entry(target.value(), backup.value())) return error;
        const std::error_code swapped = move_entry(source.value(), target.value());
        if (!swapped) {
            remove_ignoring_failure(backup.value());
            return {};
        }
        if (move_entry(backup.value(), target.value())) {
            // The content now exists only as the backup: keep it and say so.
            return make_generic_error(std::errc::state_not_recoverable);
        }
        // The original is back under its name, so the caller gets the error of the failed swap.
        return swapped;
    } catch (...) {
        return make_error_from_current_exception();
    }
}

outcome<std::uint64_t> recover_wof_file(std::wstring_view path, const wof_recovery_options& options) noexcept {
    try {
        // An in-place recovery ignores output_path: "a.bin" is rebuilt as "a.bin.recovered" beside
        // the original, then renamed over it.
        const std::wstring output = !options.in_place && !options.output_path.empty()
                                        ? std::wstring(options.output_path)
                                        : std::wstring(path) + L".recovered";
        auto written = current_compression_volume().raw_volume_recover(path, output);
        if (!written) return written.error();
        if (!options.in_place) return written.value();
        auto replaced = replace_inplace(path, output);
        if (!replaced) return replaced.error();
        return written.value();
    } catch (...) {
        return make_error_from_current_exception();
    }
}

}  // namespace core_tech::v1
