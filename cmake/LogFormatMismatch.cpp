// Compiled (never linked) by the log format checks: each LOG_FORMAT_CASE is one call of a log macro; the matching
// case must compile and every other one must be refused by the format check.
#include "Integration/core_log.h"
#include "XmlUpdater/Engine/XmlUpdaterLog.h"

#include <cstdint>

void LogFormatCase(const wchar_t* wide, const char* narrow, std::uint32_t small) {
#if LOG_FORMAT_CASE == 0
    CORE_LOG(4, L"%ls %hs %lu", wide, narrow, small);
    XMLUPDATER_LOG(1, L"source", L"function", L"%s %S %hs %u", wide, narrow, narrow, small);
#elif LOG_FORMAT_CASE == 1
    CORE_LOG(4, L"%ls", narrow);
#elif LOG_FORMAT_CASE == 2
    CORE_LOG(4, L"%hs", wide);
#elif LOG_FORMAT_CASE == 3
    CORE_LOG(4, L"%ls %lu", wide);
#elif LOG_FORMAT_CASE == 4
    XMLUPDATER_LOG(1, L"source", L"function", L"%s", narrow);
#elif LOG_FORMAT_CASE == 5
    XMLUPDATER_LOG(1, L"source", L"function", L"%hs", wide);
#elif LOG_FORMAT_CASE == 6
    XMLUPDATER_LOG(1, L"source", L"function", L"%llu", small);
#endif
    (void)wide, (void)narrow, (void)small;
}
