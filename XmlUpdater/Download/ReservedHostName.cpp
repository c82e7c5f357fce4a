/*
 * Tests by text alone whether a host's last label is the reserved one, with one template behind
 * the narrow and wide overloads.
 */
#include "XmlUpdater/Download/ReservedHostName.h"

#include <cstddef>

namespace XMLUpdater::v3 {
namespace {

constexpr std::string_view kReservedLabel = "invalid";

template <typename Char>
bool MatchesReservedLabel(std::basic_string_view<Char> host) noexcept {
    if (!host.empty() && host.back() == Char('.')) host.remove_suffix(1);
    // Guards the subtraction below, which would wrap for a shorter name.
    if (host.size() < kReservedLabel.size()) return false;
    const std::size_t start = host.size() - kReservedLabel.size();
    // The label must be the whole name or follow a dot: "a.invalid" has start 2 and a dot at index
    // 1, while "notinvalid" has start 3 and a 't' before it.
    if (start > 0 && host[start - 1] != Char('.')) return false;
    for (std::size_t i = 0; i < kReservedLabel.size(); ++i) {
        Char c = host[start + i];
        if (c >= Char('A') && c <= Char('Z')) c = static_cast<Char>(c - Char('A') + Char('a'));
        if (c != static_cast<Char>(kReservedLabel[i])) return false;
    }
    return true;
}

}  // namespace

bool IsReservedInvalidHost(std::string_view host) noexcept { return MatchesReservedLabel(host); }

bool IsReservedInvalidHost(std::wstring_view host) noexcept { return MatchesReservedLabel(host); }

}  // namespace XMLUpdater::v3
