/*
 * Exposes the three automation logs to scripts as methods that check their arguments and pass them
 * to CAnalyticsLoggerHelper::Log. Each method clears its result first, so the script gets no value
 * back whether the write happened or not. A call with wrong arguments ends after a log entry,
 * before any record is built.
 */
#include "AnalyticsCore/Plugins/CAnalyticsLoggingPlugin.h"

#include "AnalyticsCore/Logs/CAnalyticsLoggerHelper.h"
#include "AnalyticsCore/Plugins/PluginValues.h"
#include "Integration/core_log.h"
#include "JavaScript/JavaScriptHost/ArgumentSignature.h"

#include <stdexcept>

namespace Orlix::Analytics {
namespace {

using Corvane::Script::kArgBool;
using Corvane::Script::kArgString;
using Corvane::Script::ScriptVariable;

// Converts a std::logic_error from CheckArguments into false, so callers can simply return; other
// exception types still pass through. A method's kArguments must cover each argv element it reads,
// since nothing else checks them here.
template <std::size_t N>
bool ArgumentsMatch(const std::uint32_t (&table)[N], std::uint32_t argc, const ScriptVariable* argv) {
    try {
        Corvane::Script::CheckArguments(table, argc, argv);
        return true;
    } catch (const std::logic_error&) {
        CORE_LOG(4, L"Incorrect parameters: %d", static_cast<int>(argc));
        return false;
    }
}

}  // namespace

const std::array<Corvane::Script::Binding<CAnalyticsLoggingPlugin>, 3> CAnalyticsLoggingPlugin::kBindings = {{
    {L"WriteToRawTrackLog", &CAnalyticsLoggingPlugin::WriteToRawTrackLog},
    {L"WriteToTransportsLog", &CAnalyticsLoggingPlugin::WriteToTransportsLog},
    {L"WriteToAutomationErrorLog", &CAnalyticsLoggingPlugin::WriteToAutomationErrorLog},
}};

CAnalyticsLoggingPlugin::CAnalyticsLoggingPlugin(Corvane::Script::IScriptEnvironmentFactory& factory)
    : PluginObject(std::make_shared<Corvane::Script::SharedContext>(factory),
                   std::span<const Corvane::Script::Binding<CAnalyticsLoggingPlugin>>(kBindings)) {}

void CAnalyticsLoggingPlugin::WriteToRawTrackLog(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv) {
    result.Clear();
    static constexpr std::uint32_t kArguments[] = {kArgString, kArgString};
    if (!ArgumentsMatch(kArguments, argc, argv)) return;
    // The raw-track format writes neither transports nor status, so both are fillers here.
    CAnalyticsLoggerHelper::Log(CAnalyticsLoggerHelper::kRawTrack, StringOf(argv[0]), {L""},
                                CAnalyticsLoggerHelper::kUnprocessed, StringOf(argv[1]), L"");
}

void CAnalyticsLoggingPlugin::WriteToTransportsLog(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv) {
    result.Clear();
    static constexpr std::uint32_t kArguments[] = {kArgString, kArgString, kArgBool, kArgString};
    if (!ArgumentsMatch(kArguments, argc, argv)) return;
    // The script's boolean picks the status name in the line: true gives "Success", false gives
    // "Fail". The single transport name still becomes a one-element array.
    CAnalyticsLoggerHelper::Log(CAnalyticsLoggerHelper::kTransports, StringOf(argv[0]), {StringOf(argv[1])},
                                argv[2].value.boolVal ? CAnalyticsLoggerHelper::kSuccess : CAnalyticsLoggerHelper::kFail,
                                StringOf(argv[3]), L"");
}

void CAnalyticsLoggingPlugin::WriteToAutomationErrorLog(ScriptVariable& result, std::uint32_t argc,
                                                        ScriptVariable* argv) {
    result.Clear();
    static constexpr std::uint32_t kArguments[] = {kArgString, kArgString, kArgString};
    if (!ArgumentsMatch(kArguments, argc, argv)) return;
    // The second argument is the data and the third the error, although the line shows the error
    // first; transports and status are not written for this type.
    CAnalyticsLoggerHelper::Log(CAnalyticsLoggerHelper::kAutomationError, StringOf(argv[0]), {L""},
                                CAnalyticsLoggerHelper::kFail, StringOf(argv[1]), StringOf(argv[2]));
}

}  // namespace Orlix::Analytics
