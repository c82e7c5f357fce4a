#include "InstallCore/src/DataModel/NumberPattern.h"

#include <atomic>
#include <mutex>

namespace InstallCore::Internal {
namespace {

std::atomic<bool> g_ready{false};
std::once_flag g_readyOnce;

bool IsDigit(char c) noexcept { return c >= '0' && c <= '9'; }

std::size_t CountDigits(std::string_view text, std::size_t from) noexcept {
    std::size_t count = 0;
    while (from + count < text.size() && IsDigit(text[from + count])) ++count;
    return count;
}

}  // namespace

bool NumberPattern::MakeReady() {
    std::call_once(g_readyOnce, [] { g_ready.store(true, std::memory_order_release); });
    return IsReady();
}

bool NumberPattern::IsReady() noexcept {
    return g_ready.load(std::memory_order_acquire);
}

bool NumberPattern::Matches(std::string_view text) noexcept {
    if (!IsReady()) return false;
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    // Mantissa: digits, or optional digits, a dot and at least one digit.
    const std::size_t whole = CountDigits(text, i);
    i += whole;
    if (i < text.size() && text[i] == '.') {
        const std::size_t fraction = CountDigits(text, ++i);
        if (fraction == 0) return false;
        i += fraction;
    } else if (whole == 0) {
        return false;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        const std::size_t exponent = CountDigits(text, i);
        if (exponent == 0) return false;
        i += exponent;
    }
    return i == text.size();
}

}  // namespace InstallCore::Internal
