/*
 * Turns a script's progress step into an OnProgress call with a stage number and a percentage from
 * 0 to 100. Create takes the sink from InternalCommandFactory, and Execute reads the attributes.
 * Malformed input is no error: it falls back to 0 percent or to the "other" stage.
 */
#include "InstallCore/src/InstallEngine/ProgressCommand.h"

#include "InstallCore/src/InstallEngine/InternalCommandFactory.h"
#include "Integration/core_log.h"

#include <algorithm>

namespace InstallCore {
namespace {

constexpr std::int32_t kFullPercent = 100;

// A missing attribute and an empty one look the same to the callers.
std::wstring Attribute(const XMLUpdater::v3::AttributeTable& attributes, const wchar_t* name) {
    const auto found = attributes.find(name);
    return found == attributes.end() ? std::wstring() : found->second;
}

}  // namespace

ProgressCommand::ProgressCommand(std::shared_ptr<InstallEngineNotify> notify) : notify_(std::move(notify)) {}

std::unique_ptr<XMLUpdater::v3::ICommand> ProgressCommand::Create() {
    return InternalCommandFactory::CreateWithNotify<ProgressCommand, XMLUpdater::v3::ICommand>();
}

std::int32_t ProgressCommand::PercentOf(const std::wstring& text) {
    if (text.empty()) return 0;
    std::int64_t value = 0;
    for (const wchar_t c : text) {
        if (c < L'0' || c > L'9') return 0;
        // Capped at 101 on each step, so a long number cannot overflow while its remaining
        // characters are still checked. "250" runs 2, 25, 101 and ends as 100; "99x" gives 0.
        value = std::min<std::int64_t>(value * 10 + (c - L'0'), kFullPercent + 1);
    }
    return static_cast<std::int32_t>(std::min<std::int64_t>(value, kFullPercent));
}

std::int32_t ProgressCommand::StageOf(const std::wstring& type) {
    std::wstring lower = type;
    // Folds ASCII letters only, so the match does not depend on the locale.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; });
    if (lower == L"initialize") return kStageInitialize;
    if (lower == L"download") return kStageDownload;
    if (lower == L"extract") return kStageExtract;
    if (lower == L"install") return kStageInstall;
    if (lower == L"launch") return kStageLaunch;
    return kStageOther;
}

bool ProgressCommand::Execute(XMLUpdater::v3::AttributeTable& attributes, XMLUpdater::v3::CSubstitutionManager*,
                              std::shared_ptr<XMLUpdater::v3::NTelemetry::NAdHoc::IEventSender>) {
    const std::int32_t percent = PercentOf(Attribute(attributes, L"Percent"));
    const std::wstring type = Attribute(attributes, L"Type");
    CORE_LOG(1, L"Progress Type: %ls, Percent: %d ", type.c_str(), percent);
    // Without a sink the step is only logged.
    if (notify_) notify_->OnProgress(StageOf(type), percent);
    return true;
}

}  // namespace InstallCore
