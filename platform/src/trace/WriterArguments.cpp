/*
 * Turns the writer's start values into a flat list of names and values, and reads such a list back
 * into the same struct. Both functions must know the same names, since the parser refuses a list
 * with one it does not know. The parser fills one struct while it walks the pairs and hands it out
 * only after the checks at the end have found every required value. Four flags note arguments
 * whose absence the struct alone would not show.
 */
#include "WriterArguments.h"

#include "platform/text/AsciiText.h"

#include <string_view>

namespace platform::trace::detail {
namespace {

constexpr std::size_t kMaxNamePart = 255;

// Numbers 0 to 2 are the standard streams and never a passed descriptor: "3" is taken, "2" is
// refused. A refused number may already stand in `fd`, which does no harm because the caller then
// drops the whole struct.
bool ParseFd(std::string_view text, int& fd) { return ParseAsciiNumber(text, fd) && fd > 2; }

// A part of a file name: no folder separator, nothing that ends the text early.
bool IsNamePart(std::string_view text) {
    // An empty part passes here, so prefix and suffix may be empty; the socket name is tested for
    // that by its own branch.
    return text.size() <= kMaxNamePart && text.find('/') == std::string_view::npos &&
           text.find('\0') == std::string_view::npos;
}

}  // namespace

std::vector<std::string> FormatWriterArguments(const WriterArguments& arguments) {
    // Each name is followed by exactly one element, even when the value is empty, because the
    // parser steps in twos. The list holds no program name, while the parser starts at argv[1], so
    // one has to be put in front.
    std::vector<std::string> text = {
        "--socket-fd", std::to_string(arguments.socketFd),
        "--log-fd", std::to_string(arguments.logFd),
        "--lock-fd", std::to_string(arguments.lockFd),
        "--session-folder-fd", std::to_string(arguments.sessionFolderFd),
        "--ready-fd", std::to_string(arguments.readyFd),
        "--socket-name", arguments.socketName,
        "--socket-id", std::to_string(arguments.socketDevice) + ":" + std::to_string(arguments.socketInode),
        "--max-file-bytes", std::to_string(arguments.maxFileBytes),
        "--foreign-max-bytes", std::to_string(arguments.foreign.maxBytes),
        "--foreign-max-bytes-per-user", std::to_string(arguments.foreign.maxBytesPerUser),
        "--foreign-max-files", std::to_string(arguments.foreign.maxFiles),
        "--foreign-records-per-second", std::to_string(arguments.foreign.recordsPerSecond),
    };
    if (arguments.newFileMode) {
        // newFileMode is not sent itself: the parser derives it from --log-folder-fd. The four
        // pairs go together because the parser refuses a part of them.
        text.insert(text.end(), {"--log-folder-fd", std::to_string(arguments.logFolderFd), "--new-file-prefix",
                                 arguments.newFilePrefix, "--new-file-suffix", arguments.newFileSuffix,
                                 "--session-guid", GuidToString(arguments.sessionGuid)});
    }
    return text;
}

std::optional<WriterArguments> ParseWriterArguments(int argc, const char* const* argv) {
    WriterArguments parsed;
    bool sawPrefix = false;
    bool sawSuffix = false;
    bool sawGuid = false;
    bool sawSocketId = false;
    for (int i = 1; i < argc; i += 2) {
        // A name without a value ends the parse: with argc 4 the pair at 1 and 2 is read, then i
        // is 3 and 3 + 1 reaches argc. A name given twice is not refused; the later value replaces
        // the earlier one.
        if (i + 1 >= argc) return std::nullopt;
        const std::string_view name = argv[i];
        const std::string_view value = argv[i + 1];
        bool ok = true;
        if (name == "--socket-fd") {
            ok = ParseFd(value, parsed.socketFd);
        } else if (name == "--log-fd") {
            ok = ParseFd(value, parsed.logFd);
        } else if (name == "--lock-fd") {
            ok = ParseFd(value, parsed.lockFd);
        } else if (name == "--session-folder-fd") {
            ok = ParseFd(value, parsed.sessionFolderFd);
        } else if (name == "--ready-fd") {
            ok = ParseFd(value, parsed.readyFd);
        } else if (name == "--log-folder-fd") {
            ok = ParseFd(value, parsed.logFolderFd);
            parsed.newFileMode = true;
        } else if (name == "--socket-name") {
            parsed.socketName = value;
            ok = !value.empty() && IsNamePart(value);
        } else if (name == "--socket-id") {
            // Split at the first colon: "2049:131" gives device 2049 and inode 131.
            const std::size_t colon = value.find(':');
            ok = colon != std::string_view::npos && ParseAsciiNumber(value.substr(0, colon), parsed.socketDevice) &&
                 ParseAsciiNumber(value.substr(colon + 1), parsed.socketInode);
            // Zero is the default of both numbers, so the flag is what shows that the argument
            // came.
            sawSocketId = true;
        } else if (name == "--max-file-bytes") {
            ok = ParseAsciiNumber(value, parsed.maxFileBytes);
        } else if (name == "--foreign-max-bytes") {
            ok = ParseAsciiNumber(value, parsed.foreign.maxBytes);
        } else if (name == "--foreign-max-bytes-per-user") {
            ok = ParseAsciiNumber(value, parsed.foreign.maxBytesPerUser);
        } else if (name == "--foreign-max-files") {
            ok = ParseAsciiNumber(value, parsed.foreign.maxFiles);
        } else if (name == "--foreign-records-per-second") {
            ok = ParseAsciiNumber(value, parsed.foreign.recordsPerSecond);
        } else if (name == "--new-file-prefix") {
            parsed.newFilePrefix = value;
            ok = IsNamePart(value);
            sawPrefix = true;
        } else if (name == "--new-file-suffix") {
            parsed.newFileSuffix = value;
            ok = IsNamePart(value);
            sawSuffix = true;
        } else if (name == "--session-guid") {
            const std::optional<GUID> guid = GuidFromString(value);
            ok = guid.has_value();
            if (ok) parsed.sessionGuid = *guid;
            sawGuid = true;
        } else {
            ok = false;
        }
        if (!ok) return std::nullopt;
    }
    // ParseFd lets only numbers above 2 through, so a negative one still means "not given". The
    // size limits are not required and keep their defaults.
    if (parsed.socketFd < 0 || parsed.logFd < 0 || parsed.lockFd < 0 || parsed.sessionFolderFd < 0 ||
        parsed.readyFd < 0 || parsed.socketName.empty() || !sawSocketId) {
        return std::nullopt;
    }
    // The new-file arguments come all together, with the log folder, or not at all.
    const bool sawAllNewFile = sawPrefix && sawSuffix && sawGuid;
    const bool sawAnyNewFile = sawPrefix || sawSuffix || sawGuid;
    // With the log folder, a missing suffix is enough to refuse the list; without the folder, a
    // lone suffix is.
    if (parsed.newFileMode ? !sawAllNewFile : sawAnyNewFile) return std::nullopt;
    return parsed;
}

}  // namespace platform::trace::detail
