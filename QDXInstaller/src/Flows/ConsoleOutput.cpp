#include "QDXInstaller/src/Flows/ConsoleOutput.h"

#include "platform/Console.h"
#include "platform/TextEncoding.h"

#include <mutex>

namespace Installer {
namespace {

std::mutex& ConsoleLock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

void ConsoleOutput::WriteLine(Stream stream, const std::wstring& text) {
    if (text.empty()) return;
    const std::string line = platform::WideToUtf8(text) + "\n";
    std::scoped_lock lock(ConsoleLock());
    static_cast<void>(platform::WriteConsoleText(
        stream == Stream::Output ? platform::ConsoleStream::Output : platform::ConsoleStream::Error, line));
}

bool ConsoleOutput::IsAvailable() {
    return platform::IsConsoleStreamOpen(platform::ConsoleStream::Output) ||
           platform::IsConsoleStreamOpen(platform::ConsoleStream::Error);
}

}  // namespace Installer
