/*
 * Turns a line from the script engine into a core_log record. The level is mapped and tested
 * first, so a disabled level costs no string work.
 */
#include "InstallCore/src/InstallEngine/Logger.h"

#include "Integration/core_log.h"
#include "platform/text/TextEncoding.h"

#include <algorithm>

namespace InstallCore {

unsigned Logger::LogLevelOf(int engineLevel) noexcept {
    switch (engineLevel) {
    case 0: return log_level_critical;
    case 1: return log_level_error;
    case 2: return log_level_info;
    case 3: return log_level_warning;
    default: return log_level_verbose;
    }
}

void Logger::Log(int level, const std::wstring& sourceFile, int line, const std::wstring& message) {
    const unsigned mapped = LogLevelOf(level);
    if (!log_level_enabled(static_cast<log_level>(mapped))) return;
    // The message is already formatted: it becomes the record's format, so no '%' may stay in it.
    std::wstring text = message;
    text.erase(std::remove(text.begin(), text.end(), L'%'), text.end());
    std::wstring file = sourceFile;
    // With one kind of separator a single search finds the last one: a\b\c.cpp becomes c.cpp, and
    // a bare name stays whole.
    std::replace(file.begin(), file.end(), L'\\', L'/');
    const std::size_t slash = file.rfind(L'/');
    if (slash != std::wstring::npos) file.erase(0, slash + 1);
    const std::string narrowFile = platform::WideToUtf8(file);
    // The record only points into text and narrowFile, so both must live until core_log returns.
    const log_site site{text.c_str(), narrowFile.c_str(), "XmlUpdater", line};
    core_log(&site, mapped);
}

}  // namespace InstallCore
