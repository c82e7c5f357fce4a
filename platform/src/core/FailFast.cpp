#include "platform/core/FailFast.h"

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <unistd.h>

namespace platform {
namespace {

char* AppendText(char* out, const char* text) noexcept {
    while (*text != '\0') *out++ = *text++;
    return out;
}

char* AppendHex(char* out, std::uint64_t value, int digits) noexcept {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) *out++ = kDigits[(value >> shift) & 0xF];
    return out;
}

}  // namespace

void FailFast(std::uint32_t code, const void* failureAddress) noexcept {
    // Only async-signal-safe calls from here on: the process may be in any state.
    char line[96];
    char* end = AppendText(line, "fail-fast: code 0x");
    end = AppendHex(end, code, 8);
    end = AppendText(end, " at 0x");
    end = AppendHex(end, reinterpret_cast<std::uintptr_t>(failureAddress), 16);
    *end++ = '\n';
    const char* pending = line;
    while (pending < end) {
        const ssize_t written = ::write(STDERR_FILENO, pending, static_cast<std::size_t>(end - pending));
        if (written <= 0) break;
        pending += written;
    }

    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGABRT, &action, nullptr);
    sigset_t abortOnly;
    sigemptyset(&abortOnly);
    sigaddset(&abortOnly, SIGABRT);
    ::pthread_sigmask(SIG_UNBLOCK, &abortOnly, nullptr);
    ::raise(SIGABRT);
    // Unreachable unless SIGABRT could not be delivered; still never return nor run exit handlers.
    ::_exit(134);
}

}  // namespace platform
