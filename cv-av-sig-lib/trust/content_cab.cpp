/*
 * Reads signer tables out of cabinet files, checks who signed those cabinets, and finds the
 * cabinet or newest version folder on disk. update_content_from_cab joins the first two: it opens
 * the cabinet once, checks the signature against the current table through that descriptor, and
 * only then reads and compares the version. Any failure on that path keeps the current table. The
 * validate and read functions also stand alone and report errors to the caller. The two find
 * functions deal only with paths and don't look at signatures.
 */
#include "cv-av-sig-lib/trust/content_cab.h"

#include "Integration/core_log.h"
#include "core_tech/cabinet.h"
#include "core_tech/error_category.h"
#include "core_tech/error_report.h"
#include "core_tech/file_helpers.h"
#include "core_tech/time_identity.h"
#include "cv-av-sig-lib/trust/content_text.h"
#include "platform/filesystem/FileSystem.h"
#include "platform/text/TextEncoding.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace ctp::trust {
namespace ct = core_tech::v1;

namespace {

// Returned when no entry of a cabinet gave usable content.
constexpr int error_no_message = 120;
// Used by the folder search only when no file system error was met that would explain the empty
// result.
constexpr int error_no_version_folder = 134;

// The precision of "%.*ls" must be an int. It is needed because a view may have no terminator.
int length_of(std::wstring_view text) { return static_cast<int>(text.size()); }

// Compares the name without regard to case, for ASCII letters only, so the result doesn't depend
// on the locale.
bool is_content_entry(std::wstring_view name) {
    const std::wstring_view wanted = content_entry_name;
    // The lengths must match first: std::equal below takes no end for the second range and would
    // run past a shorter one.
    if (name.size() != wanted.size()) return false;
    auto lower = [](wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; };
    return std::equal(name.begin(), name.end(), wanted.begin(), [&](wchar_t a, wchar_t b) { return lower(a) == lower(b); });
}

// The cabinet behind an open descriptor, reached again through the descriptor's own link so that the bytes read
// are those of the file that was checked.
std::wstring descriptor_path(int fd) { return L"/proc/self/fd/" + std::to_wstring(fd); }

ct::outcome<platform::UniqueFd> open_cab(std::wstring_view cab) {
    int error = 0;
    platform::UniqueFd fd = platform::OpenFileForReading(std::filesystem::path(std::wstring(cab)), error);
    if (!fd) {
        // ENOENT stands in when the open failed without giving a code, so the error is never 0,
        // which would read as success.
        return ct::make_errc_error(error != 0 ? error : ENOENT, CORE_ERROR_LOCATION(L"trust"),
                                   L"failed to open cab '%.*ls'", length_of(cab), cab.data());
    }
    return fd;
}

// Returns the first entry that has the content name and parses. The caller must keep fd open
// throughout, because the link in /proc exists only as long as the descriptor does. The cab path
// is used just for messages.
ct::outcome<content> read_content_through(int fd, std::wstring_view cab) {
    auto entries = ct::extract_cabinet(ct::get_cabinet_api(), descriptor_path(fd));
    if (!entries) {
        return ct::wrap_error(entries, CORE_ERROR_LOCATION(L"trust"), L" failed to read cab '%.*ls'", length_of(cab),
                              cab.data());
    }
    const std::size_t n = entries->size();
    CORE_LOG(6, L"[trust] read %zu file(s) from '%.*ls'", n, length_of(cab), cab.data());
    for (std::size_t i = 0; i < n; ++i) {
        const auto& entry = (*entries)[i];
        if (!is_content_entry(entry.name)) {
            CORE_LOG(6, L"[trust] ignore file '%ls' (%zu/%zu) in '%.*ls'", entry.name.c_str(), i + 1, n,
                     length_of(cab), cab.data());
            // Other files in the cabinet are allowed and skipped.
            continue;
        }
        auto parsed = content_from_string(std::span<const std::uint8_t>(entry.data));
        if (parsed) {
            CORE_LOG(6, L"[trust] parsed content version %llu from file '%ls' (%zu/%zu) in '%.*ls'",
                     static_cast<unsigned long long>(parsed->version), entry.name.c_str(), i + 1, n, length_of(cab),
                     cab.data());
            return parsed;
        }
        // The result is dropped on purpose and the loop goes on, so an entry that doesn't parse
        // can't hide a good one after it.
        ct::wrap_error(parsed, CORE_ERROR_LOCATION(L"trust"), L"failed to parse content from file '%ls' (%zu/%zu) in '%.*ls'",
                       entry.name.c_str(), i + 1, n, length_of(cab), cab.data());
    }
    // Reached both when no entry had the name and when those that did failed to parse.
    return ct::make_errc_error(error_no_message, CORE_ERROR_LOCATION(L"trust"), L"didn't find any content from '%.*ls'",
                               length_of(cab), cab.data());
}

// Answers whether the maker signed the cabinet. An unsigned or foreign one gives false. An error
// means that the check itself couldn't be done.
ct::outcome<bool> validate_through(int fd, std::wstring_view cab, const std::shared_ptr<const content>& table,
                                   result_cache& cache, const signature_reader& reader) {
    // Looks up by the open descriptor. On a miss the result may still carry the file's identity,
    // which is used below to store the answer.
    const auto cached = result_cache_lookup(cache, fd, cab);
    if (cached.found) {
        const bool signed_by_maker = (cached.flags & flags::is_corvane) != 0;
        CORE_LOG(6, L"[trust] (cached value) '%.*ls' %hs signed by corvane", length_of(cab), cab.data(),
                 signed_by_maker ? "is" : "is not");
        return signed_by_maker;
    }
    validate_request request;
    request.path = cab;
    // Hands over the descriptor along with the path, so the check can work on the file already
    // open.
    request.handle = fd;
    request.flags = request_flags::embedded | request_flags::catalog;
    auto result = validate_file(request, table, cache, reader);
    if (!result) {
        return ct::wrap_error(result, CORE_ERROR_LOCATION(L"trust"), L" failed to validate cab '%.*ls'",
                              length_of(cab), cab.data());
    }
    const bool signed_by_maker = (*result & flags::is_corvane) != 0;
    // Stores the whole flag value, not just the yes or no, under the identity taken before the
    // check. Without an identity nothing is stored here.
    if (cached.identity) result_cache_store(cache, *cached.identity, *result, cab);
    const std::string names = flags_to_string(*result);
    CORE_LOG(6, L"[trust] validated cab '%.*ls', result: %llu %hs, signed_by_corvane: %d", length_of(cab), cab.data(),
             static_cast<unsigned long long>(*result), names.c_str(), signed_by_maker ? 1 : 0);
    return signed_by_maker;
}

bool version_greater(const ct::version& a, const ct::version& b) {
    return std::lexicographical_compare(b.parts, b.parts + 4, a.parts, a.parts + 4);
}

}  // namespace

// Only reads; the signature plays no part here. update_content_from_cab is the path that checks it
// first.
ct::outcome<content> read_content_from_cab(std::wstring_view cab) {
    auto fd = open_cab(cab);
    if (!fd) {
        return ct::wrap_error(fd, CORE_ERROR_LOCATION(L"trust"), L" failed to read cab '%.*ls'", length_of(cab),
                              cab.data());
    }
    return read_content_through(fd->Get(), cab);
}

// The table passed in decides which signers count as the maker.
ct::outcome<bool> validate_cab(std::wstring_view cab, const std::shared_ptr<const content>& table,
                               result_cache& cache, const signature_reader& reader) {
    auto fd = open_cab(cab);
    if (!fd) {
        return ct::wrap_error(fd, CORE_ERROR_LOCATION(L"trust"), L" failed to validate cab '%.*ls'", length_of(cab),
                              cab.data());
    }
    return validate_through(fd->Get(), cab, table, cache, reader);
}

// Returns either new content or the very pointer passed in, so a caller can compare pointers to
// see whether anything changed. The old content is never altered, and others that hold it may go
// on using it.
std::shared_ptr<const content> update_content_from_cab(std::wstring_view cab,
                                                       const std::shared_ptr<const content>& current,
                                                       result_cache& cache, const signature_reader& reader) {
    auto fd = open_cab(cab);
    // An open failure is turned into a failed outcome, so the test below covers it together with a
    // failed check and a foreign signature.
    const auto is_signed = fd ? validate_through(fd->Get(), cab, current, cache, reader) : ct::outcome<bool>(fd.error());
    if (!is_signed || !*is_signed) {
        CORE_LOG(6, L"[trust] '%.*ls' not signed by corvane -- continue", length_of(cab), cab.data());
        return current;
    }
    // Uses the same descriptor as the check. Opening the path again could reach a different file
    // if it had been replaced in between.
    auto read = read_content_through(fd->Get(), cab);
    if (!read) {
        CORE_LOG(6, L"[trust] didn't find content in '%.*ls' -- continue", length_of(cab), cab.data());
        return current;
    }
    // No current table counts as version 0, so content must have at least version 1 to be taken
    // up.
    const std::uint64_t current_version = current ? current->version : 0;
    // Only a strictly higher version wins: with 7 current, a cabinet of version 7 or 6 changes
    // nothing and 8 replaces it.
    if (read->version > current_version) return std::make_shared<const content>(std::move(*read));
    CORE_LOG(6, L"[trust] '%.*ls' = v %llu, current = v %llu -- continue", length_of(cab), cab.data(),
             static_cast<unsigned long long>(read->version), static_cast<unsigned long long>(current_version));
    return current;
}

ct::outcome<std::wstring> find_cab_in_folder(std::wstring_view folder) {
    std::wstring path(folder);
    // Adds a separator only where one is missing, and accepts a backslash as one. An empty folder
    // stays empty, so the name is then looked up relative to the working directory.
    if (!path.empty() && path.back() != L'/' && path.back() != L'\\') path += L'/';
    path += content_cab_name;
    const auto exists = ct::file_exists(path);
    if (exists && *exists) return path;
    // Two cases: the lookup worked and found nothing, which becomes ENOENT, or the lookup itself
    // failed and its own error is passed on.
    const std::error_code code = exists ? ct::make_generic_error(ENOENT) : exists.error();
    CORE_LOG(6, L"no content at '%ls'", path.c_str());
    return code;
}

// Returns the path of the subfolder with the highest version in its name. Entries that can't be
// examined, aren't folders or have names that don't parse are skipped. Whether the folder holds a
// cabinet is not tested; find_cab_in_folder does that.
ct::outcome<std::wstring> find_latest_content_folder(std::wstring_view content_root) {
    namespace fs = std::filesystem;
    const std::wstring root(content_root);
    CORE_LOG(6, L"[trust] looking for trust content in: '%ls'", root.c_str());
    std::error_code last_failure;
    std::wstring best_path;
    ct::version best;
    std::error_code ec;
    // The error_code form doesn't throw. If the root can't be opened, ec is set, the loop is
    // skipped and the error is returned at the end.
    fs::directory_iterator it(fs::path(root), ec);
    if (ec) last_failure = ec;
    // The increment also runs after a continue, and an error in it ends the loop through the ec
    // test.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::wstring entry_path = it->path().wstring();
        CORE_LOG(6, L"[trust] checking content folder: '%ls'", entry_path.c_str());
        std::error_code status_error;
        const bool is_folder = it->is_directory(status_error);
        if (status_error) {
            last_failure = status_error;
            ct::make_error(status_error, CORE_ERROR_LOCATION(L"trust"), L"failed to determine if '%ls' is a directory",
                           entry_path.c_str());
            continue;
        }
        if (!is_folder) {
            CORE_LOG(6, L"[trust] skip non-directory item: '%ls'", entry_path.c_str());
            continue;
        }
        const std::wstring name = it->path().filename().wstring();
        // Cuts the name at its last dot, so "5.1.0.2.en" is parsed as 5.1.0.2. A name without a
        // dot is parsed whole.
        const auto dot = name.rfind(L'.');
        const std::wstring_view version_text =
            dot == std::wstring::npos ? std::wstring_view(name) : std::wstring_view(name).substr(0, dot);
        const auto version = ct::parse_version(version_text.data(), version_text.size());
        if (!version) {
            ct::wrap_error(version, CORE_ERROR_LOCATION(L"trust"), L"ignoring folder: '%ls' that is not in the correct format",
                           entry_path.c_str());
            // A badly named folder is not kept in last_failure, so it can't become the returned
            // error.
            continue;
        }
        // Strictly greater, so of two folders with equal versions the first one met stays.
        // Directory order is unspecified, so which one that is can vary.
        if (version_greater(*version, best)) {
            best = *version;
            best_path = entry_path;
        }
    }
    if (ec) last_failure = ec;
    // A folder found before or after some failure still counts as success; last_failure matters
    // only when there is none.
    if (!best_path.empty()) {
        CORE_LOG(6, L"[trust] latest content version folder: '%ls'", best_path.c_str());
        return best_path;
    }
    return ct::make_error(last_failure ? last_failure : ct::make_generic_error(error_no_version_folder),
                          CORE_ERROR_LOCATION(L"trust"), L"no av-trust version folder found");
}

}  // namespace ctp::trust
