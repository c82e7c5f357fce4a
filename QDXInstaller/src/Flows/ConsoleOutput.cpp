#include "QDXInstaller/src/Flows/ConsoleOutput.h"

#include "platform/console/Console.h"
#include "platform/console/ConsoleLineWriter.h"
#include "platform/text/TextEncoding.h"

namespace Installer {

void ConsoleOutput::WriteLine(Stream stream, const std::wstring& text) {
    if (text.empty()) return;
    // The process's one line writer: script output of the same process takes turns with these lines.
    platform::ConsoleLineWriter::WriteLine(
        stream == Stream::Output ? platform::ConsoleStream::Output : platform::ConsoleStream::Error,
        platform::WideToUtf8(text));
}

bool ConsoleOutput::IsAvailable() {
    return platform::IsConsoleStreamOpen(platform::ConsoleStream::Output) ||
           platform::IsConsoleStreamOpen(platform::ConsoleStream::Error);
}

}  // namespace Installer
