/*
 * Turns the text of a delay setting into a bounded wait: blanks and one plus sign are skipped,
 * digits are summed, and the result is clamped. For example "30000" runs 3, 30, 300, stops growing
 * there and gives 30 seconds.
 */
#include "AnalyticsCore/Engine/TerminateDelay.h"

#include "Integration/core_log.h"

#include <cstdint>
#include <cwctype>
#include <string>

namespace Orlix::Analytics {

std::chrono::milliseconds ParseTerminateDelay(std::wstring_view text) {
    std::size_t at = 0;
    while (at < text.size() && std::iswspace(static_cast<wint_t>(text[at])) != 0) ++at;
    if (at < text.size() && text[at] == L'+') ++at;
    const std::uint64_t limit = static_cast<std::uint64_t>(kMaximumTerminateDelay.count());
    std::uint64_t seconds = 0;
    // Tells "0", a valid delay of no seconds, from text such as "abc" or "-5", which has no
    // leading digits and gets the default.
    bool any = false;
    for (; at < text.size() && text[at] >= L'0' && text[at] <= L'9'; ++at) {
        any = true;
        // Once past the maximum the rest of the digits cannot bring it back; stop growing so nothing overflows.
        if (seconds <= limit) seconds = seconds * 10 + static_cast<std::uint64_t>(text[at] - L'0');
    }
    if (!any) {
        const std::wstring shown(text);
        CORE_LOG(2, L"Terminate delay '%ls' is not a number of seconds; using %lld seconds", shown.c_str(),
                 static_cast<long long>(kDefaultTerminateDelay.count()));
        return kDefaultTerminateDelay;
    }
    if (seconds > limit) seconds = limit;
    return std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

}  // namespace Orlix::Analytics
