#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// X authority files (the format X clients read from $XAUTHORITY): a sequence of entries, each a 16-bit family and
// four counted byte strings (address, display number, protocol name, data), all numbers big-endian. A program that
// must reach root's display without root's files gets a copy of only the entries of that display.
namespace platform {

struct XAuthorityEntry {
    std::uint16_t family = 0;
    std::string address;
    std::string number;  // the display number as text ("99"); empty matches any display
    std::string name;    // e.g. "MIT-MAGIC-COOKIE-1"
    std::string data;    // the secret
};

// The largest authority file read; a real one holds a few entries of some tens of bytes.
inline constexpr std::size_t kMaxXAuthorityFileSize = 1 << 20;

// The entries of a whole file; false when the bytes are not a sequence of whole entries.
bool ParseXAuthority(std::string_view bytes, std::vector<XAuthorityEntry>& entries);
std::string SerializeXAuthority(const std::vector<XAuthorityEntry>& entries);

// The display number of an X display name ("host:99.0", ":99", "unix:7" give "99", "99", "7"); none when the name
// holds no number after its last ':'.
std::optional<std::string> XDisplayNumber(std::string_view display);

// The entries of this process's authority file ($XAUTHORITY, else $HOME/.Xauthority) for `display`, serialised as
// an authority file of their own. False with `reason` when there is no such file, it cannot be read or parsed, or no
// entry is for that display.
bool ReadXAuthorityForDisplay(std::string_view display, std::string& content, std::string& reason);

}  // namespace platform
