/*
 * Writes debug text to the file that an environment variable names and, when a debugger is
 * present, to standard error. Both entry points end in Emit, the wide one after a conversion to
 * UTF-8. Failures are not reported to the caller.
 */
#include "platform/process/EnvironmentVariables.h"
#include "platform/trace/DebugOutput.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "platform/core/Debugger.h"
#include "platform/text/TextEncoding.h"

namespace platform {
namespace {

void WriteAll(int fd, const char* data, std::size_t size) noexcept {
    while (size > 0) {
        const ssize_t wrote = ::write(fd, data, size);
        if (wrote < 0 && errno == EINTR) continue;
        // Zero ends the loop too, since going on without progress could spin forever.
        if (wrote <= 0) return;
        data += wrote;
        size -= static_cast<std::size_t>(wrote);
    }
}

void Emit(const char* text, std::size_t size) noexcept {
    // Kept so that a debug line between a failing call and its error check does not change the
    // error.
    const int savedErrno = errno;
    if (const auto file = ReadEnvironmentVariable(kDebugOutputVariable); file && !file->empty()) {
        // Opened anew for each text. O_APPEND puts each write at the file's current end, so
        // several writers don't overwrite each other, and O_NOFOLLOW refuses a link as the last
        // path component.
        const int fd = ::open(file->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            WriteAll(fd, text, size);
            ::close(fd);
        }
    }
    if (IsDebuggerPresent()) WriteAll(STDERR_FILENO, text, size);
    errno = savedErrno;
}

}  // namespace

void OutputDebugStringW(const wchar_t* text) noexcept {
    if (text == nullptr) return;
    try {
        // The conversion allocates; an exception leaving this noexcept function would end the
        // process.
        const std::string utf8 = WideToUtf8(text);
        Emit(utf8.data(), utf8.size());
    } catch (...) {
        // Out of memory: the text is lost, as a debugger line would be.
    }
}

void OutputDebugStringA(const char* text) noexcept {
    if (text == nullptr) return;
    Emit(text, std::strlen(text));
}

}  // namespace platform
