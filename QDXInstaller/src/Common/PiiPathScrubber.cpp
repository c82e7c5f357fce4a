/*
 * Replaces the folders of user profiles in a text by a placeholder. ScrubMachineUserPaths ties the
 * parts together: GetUserPaths lists the profile folders, ScrubUserPaths replaces those found in
 * the text, and ScrubProfileNames follows when the listing was incomplete. Matching works on the
 * text alone and ignores the case of ASCII letters; the disk is consulted only to build the list.
 * No state is kept between calls.
 */
#include "QDXInstaller/src/Common/PiiPathScrubber.h"

#include "Integration/core_log.h"
#include "platform/filesystem/MachineLayout.h"
#include "platform/processlist/ProcessList.h"
#include "platform/text/AsciiText.h"
#include "platform/text/TextEncoding.h"

#include <filesystem>
#include <string_view>
#include <system_error>

namespace Installer::PiiPathScrubber {
namespace {

namespace fs = std::filesystem;

// Every replacement shortens a standalone folder to the placeholder or leaves the text as it was; a folder
// shorter than the placeholder could in theory rebuild itself, so the passes are bounded.
constexpr int kMaximumPasses = 64;

// Normalised, so that "." and ".." parts do not keep a folder from matching its plain spelling.
// The result is empty on failure, which GetUserPaths treats as a listing error and
// ScrubProfileNames as nothing to do.
std::wstring AbsoluteText(const fs::path& path) {
    std::error_code error;
    const fs::path absolute = fs::absolute(path, error);
    return error ? std::wstring() : platform::Utf8ToWide(absolute.lexically_normal().string());
}

fs::path FolderPath(const std::wstring& text) { return fs::path(platform::WideToUtf8(text)); }

// Punctuation or white space in the C classification (ASCII only).
bool IsBoundary(wchar_t c) {
    // A non-ASCII character is no boundary, so "/home/ann" is not found standing alone in
    // "/home/anné". The test for negative values matters where wchar_t is signed.
    if (c < 0 || c > 0x7F) return false;
    const char narrow = static_cast<char>(c);
    return (narrow >= '!' && narrow <= '/') || (narrow >= ':' && narrow <= '@') || (narrow >= '[' && narrow <= '`') ||
           (narrow >= '{' && narrow <= '~') || narrow == ' ' || (narrow >= '\t' && narrow <= '\r');
}

std::size_t FindFolded(const std::wstring& text, const std::wstring& folder, std::size_t from) {
    // An empty folder would otherwise match at every position.
    if (folder.empty() || folder.size() > text.size()) return std::wstring::npos;
    for (std::size_t at = from; at + folder.size() <= text.size(); ++at) {
        std::size_t i = 0;
        while (i < folder.size() && platform::FoldAscii(text[at + i]) == platform::FoldAscii(folder[i])) ++i;
        if (i == folder.size()) return at;
    }
    return std::wstring::npos;
}

// The start and the end of the text count as boundaries. "/home/ann" stands alone in
// "/home/ann/x", but not in "/home/anna/x", where the letter "a" follows it.
bool StandsAlone(const std::wstring& text, std::size_t at, std::size_t length) {
    if (at > 0 && !IsBoundary(text[at - 1])) return false;
    return at + length >= text.size() || IsBoundary(text[at + length]);
}

}  // namespace

std::wstring GetProfilesDirectory() { return AbsoluteText(platform::MachineRoot() / "home"); }

std::wstring GetDefaultUserProfileDirectory() { return AbsoluteText(platform::MachineRoot() / "etc/skel"); }

std::wstring GetPublicDirectory() {
    return AbsoluteText(platform::MachinePath(platform::MachinePlace::PublicDesktop).parent_path());
}

std::vector<std::wstring> GetUserPaths() {
    bool listed = false;
    return GetUserPaths(GetProfilesDirectory(), GetDefaultUserProfileDirectory(), GetPublicDirectory(), listed);
}

std::vector<std::wstring> GetUserPaths(const std::wstring& profiles, const std::wstring& defaultUser,
                                       const std::wstring& publicFolder, bool& listed) {
    std::vector<std::wstring> paths;
    std::error_code error;
    if (profiles.empty()) {
        // Gives an unnamed folder the same outcome as one that cannot be read: it is logged and
        // `listed` becomes false.
        error = std::make_error_code(std::errc::no_such_file_or_directory);
    } else {
        const fs::path root = FolderPath(profiles);
        fs::directory_iterator entries(root, error);
        // An error while advancing ends the loop; the folders collected so far are still returned,
        // with `listed` false.
        for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
            std::error_code entryError;
            // An entry that cannot be examined is skipped; the others are still collected.
            if (!entries->is_directory(entryError) || entryError) continue;
            const fs::path& path = entries->path();
            if (platform::IsSameFile(path, FolderPath(defaultUser)) || platform::IsSameFile(path, FolderPath(publicFolder))) {
                continue;
            }
            paths.push_back(platform::Utf8ToWide((root / path.filename()).string()));
        }
    }
    listed = !error;
    if (error) CORE_LOG(4, L"Failed to obtain user paths. Error: %hs", error.message().c_str());
    return paths;
}

// Makes a single sweep from left to right. With profiles "/home", the text "/home/ann/x.log" has
// its separator at 5 and the name's end at 9, so the first nine characters are replaced and
// "{user}/x.log" remains.
std::wstring ScrubProfileNames(std::wstring text, const std::wstring& profiles) {
    if (profiles.empty()) return text;
    const std::wstring placeholder = kUserPlaceholder;
    for (std::size_t at = FindFolded(text, profiles, 0); at != std::wstring::npos;) {
        const std::size_t separator = at + profiles.size();
        // Needs a separator and at least one character after it; the bare profiles folder names
        // nobody and stays.
        const bool named = separator + 1 < text.size() && (text[separator] == L'/' || text[separator] == L'\\');
        if (!named || (at > 0 && !IsBoundary(text[at - 1]))) {
            at = FindFolded(text, profiles, at + 1);
            continue;
        }
        std::size_t end = separator + 1;
        while (end < text.size() && text[end] != L'/' && text[end] != L'\\' && text[end] != L'"' &&
               text[end] != L'\'' && !(text[end] >= L'\t' && text[end] <= L'\r') && text[end] != L' ') {
            ++end;
        }
        // The name is empty, as in "/home//x", so there is nothing to replace and the search moves
        // on.
        if (end == separator + 1) {
            at = FindFolded(text, profiles, at + 1);
            continue;
        }
        text.replace(at, end - at, placeholder);
        at = FindFolded(text, profiles, at + placeholder.size());
    }
    return text;
}

// Lists the profiles folder anew on each call with a non-empty text, so a profile created in the
// meantime is covered too.
std::wstring ScrubMachineUserPaths(const std::wstring& text) {
    if (text.empty()) return text;
    const std::wstring profiles = GetProfilesDirectory();
    bool listed = false;
    const std::vector<std::wstring> paths =
        GetUserPaths(profiles, GetDefaultUserProfileDirectory(), GetPublicDirectory(), listed);
    const std::wstring scrubbed = ScrubUserPaths(text, paths);
    // Without the list, no name below the profiles folder can be told apart from a person's: all of them go.
    return listed ? scrubbed : ScrubProfileNames(scrubbed, profiles);
}

std::wstring ScrubUserPaths(std::wstring text, const std::vector<std::wstring>& userPaths) {
    const std::wstring placeholder = kUserPlaceholder;
    // One replacement can free another. With the folders "/home/ann" and "/home/bob" in that
    // order, "/home/bob/home/ann" first becomes "{user}/home/ann", because the "b" before the
    // second path is no boundary. The next pass sees "}" there and gives "{user}{user}"; the third
    // replaces nothing and ends the loop.
    for (int pass = 0; pass < kMaximumPasses; ++pass) {
        bool replaced = false;
        for (const std::wstring& folder : userPaths) {
            // Every occurrence that stands alone, also after one that does not (a longer name sharing the start).
            for (std::size_t at = FindFolded(text, folder, 0); at != std::wstring::npos;) {
                if (StandsAlone(text, at, folder.size())) {
                    text.replace(at, folder.size(), placeholder);
                    replaced = true;
                    // Continues behind the placeholder, so the text just inserted is not searched
                    // again in this sweep.
                    at = FindFolded(text, folder, at + placeholder.size());
                } else {
                    at = FindFolded(text, folder, at + 1);
                }
            }
        }
        if (!replaced) break;
    }
    return text;
}

}  // namespace Installer::PiiPathScrubber
