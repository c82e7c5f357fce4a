/*
 * Picks out of the user's X authority file the entries that fit one display and returns them in
 * the same binary format. ReadXAuthorityForDisplay drives the rest: it takes the number from the
 * display name, chooses the path from the environment, reads the file under a size limit, parses
 * it, filters the entries and serializes what remains. A failing step ends the work with false and
 * a readable reason, and `content` is assigned only on success.
 */
#include "platform/desktop/XAuthority.h"

#include "platform/core/UniqueFd.h"
#include "platform/process/EnvironmentVariables.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

// Reads a two-byte length, high byte first, and then that many bytes. `at` never passes the end,
// so the subtractions cannot wrap. For the bytes 00 03 61 62 63 the text is "abc" and `at` moves
// by 5.
bool ReadCounted(std::string_view bytes, std::size_t& at, std::string& text) {
    if (bytes.size() - at < 2) return false;
    const std::size_t length = (static_cast<unsigned char>(bytes[at]) << 8) | static_cast<unsigned char>(bytes[at + 1]);
    at += 2;
    if (bytes.size() - at < length) return false;
    text.assign(bytes.substr(at, length));
    at += length;
    return true;
}

void WriteCounted(std::string& out, std::string_view text) {
    // The prefix has two bytes, so longer text is cut to 65535 and the prefix still matches what
    // follows. A length of 300 is written as 01 2C.
    const std::size_t length = text.size() > 0xFFFF ? 0xFFFF : text.size();
    out.push_back(static_cast<char>((length >> 8) & 0xFF));
    out.push_back(static_cast<char>(length & 0xFF));
    out.append(text.substr(0, length));
}

bool ReadWholeFile(const std::string& path, std::string& content, std::string& reason) {
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, so the file type check
    // below gets its turn.
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!file) {
        reason = path + ": " + std::strerror(errno);
        return false;
    }
    struct stat status {};
    if (::fstat(file.Get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        reason = path + ": not a regular file";
        return false;
    }
    if (static_cast<std::uint64_t>(status.st_size) > kMaxXAuthorityFileSize) {
        reason = path + ": larger than an authority file can be";
        return false;
    }
    content.clear();
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(file.Get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            reason = path + ": " + std::strerror(errno);
            return false;
        }
        if (got == 0) return true;
        // The file may have grown since fstat, so the limit is applied again to the bytes really
        // read.
        if (content.size() + static_cast<std::size_t>(got) > kMaxXAuthorityFileSize) {
            reason = path + ": larger than an authority file can be";
            return false;
        }
        content.append(buffer, static_cast<std::size_t>(got));
    }
}

}  // namespace

// Returns false when the input ends inside an entry; the entries completed before that stay in the
// vector. Empty input is valid and gives no entries.
bool ParseXAuthority(std::string_view bytes, std::vector<XAuthorityEntry>& entries) {
    entries.clear();
    std::size_t at = 0;
    while (at < bytes.size()) {
        if (bytes.size() - at < 2) return false;
        XAuthorityEntry entry;
        entry.family = static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[at]) << 8) |
                                                  static_cast<unsigned char>(bytes[at + 1]));
        at += 2;
        if (!ReadCounted(bytes, at, entry.address) || !ReadCounted(bytes, at, entry.number) ||
            !ReadCounted(bytes, at, entry.name) || !ReadCounted(bytes, at, entry.data)) {
            return false;
        }
        entries.push_back(std::move(entry));
    }
    return true;
}

std::string SerializeXAuthority(const std::vector<XAuthorityEntry>& entries) {
    std::string out;
    for (const XAuthorityEntry& entry : entries) {
        out.push_back(static_cast<char>((entry.family >> 8) & 0xFF));
        out.push_back(static_cast<char>(entry.family & 0xFF));
        WriteCounted(out, entry.address);
        WriteCounted(out, entry.number);
        WriteCounted(out, entry.name);
        WriteCounted(out, entry.data);
    }
    return out;
}

std::optional<std::string> XDisplayNumber(std::string_view display) {
    const std::size_t colon = display.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view rest = display.substr(colon + 1);
    // Without a dot, find gives npos and substr keeps everything. "host:10.0" becomes "10", and so
    // does ":10".
    rest = rest.substr(0, rest.find('.'));
    if (rest.empty() || rest.size() > 10) return std::nullopt;
    for (const char c : rest) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    return std::string(rest);
}

bool ReadXAuthorityForDisplay(std::string_view display, std::string& content, std::string& reason) {
    const std::optional<std::string> number = XDisplayNumber(display);
    if (!number) {
        reason = "the display name \"" + std::string(display) + "\" holds no display number";
        return false;
    }
    std::string path;
    // A variable that is set but empty counts as unset, so an empty XAUTHORITY falls through to
    // HOME.
    if (const auto named = ReadEnvironmentVariable("XAUTHORITY"); named && !named->empty()) {
        path = *named;
    } else if (const auto home = ReadEnvironmentVariable("HOME"); home && !home->empty()) {
        path = *home + "/.Xauthority";
    } else {
        reason = "neither XAUTHORITY nor HOME is set";
        return false;
    }
    std::string bytes;
    if (!ReadWholeFile(path, bytes, reason)) return false;
    std::vector<XAuthorityEntry> entries;
    if (!ParseXAuthority(bytes, entries)) {
        reason = path + ": not an authority file";
        return false;
    }
    std::vector<XAuthorityEntry> chosen;
    for (XAuthorityEntry& entry : entries) {
        // An entry with an empty number fits whatever display was asked for. Family and address
        // are not compared, so entries for other hosts with the same number are kept too.
        if (entry.number == *number || entry.number.empty()) chosen.push_back(std::move(entry));
    }
    if (chosen.empty()) {
        reason = path + ": no entry for display " + *number;
        return false;
    }
    content = SerializeXAuthority(chosen);
    return true;
}

}  // namespace platform
