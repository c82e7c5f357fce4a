/*
 * Turns the engine's callbacks into one rising percentage, a list of error records and a few
 * settings. BeginInstructionFile moves to the next file, and OnProgress then blends five weighted
 * phases with the files already done. Phase changes also start timers and the browser check, which
 * need the environment from SetEnvironment. Errors gather until ComposeFailureRecord shapes them
 * for a failed run; SendFinalProgress closes a run at 100. The timings reach the settings when the
 * object is destroyed.
 */
#include "QDXInstaller/src/Flows/InstallNotificationReceiver.h"

#include "Integration/core_log.h"
#include "platform/text/AsciiText.h"
#include "core_tech/format.h"
#include "core_tech/redaction.h"

#include <cmath>
#include <cwctype>
#include <utility>

namespace Installer {
namespace {

constexpr std::int32_t kInstallPhase = 4;
constexpr std::int32_t kDownloadPhase = 2;

// Matches the space and the range from tab to carriage return; other Unicode spaces, such as the
// no-break space, do not count.
bool HasClassicSpace(const std::wstring& text) {
    for (const wchar_t c : text) {
        if (c == L' ' || (c >= L'\t' && c <= L'\r')) return true;
    }
    return false;
}

}  // namespace

// The order of the table is the phase number minus one. The weights add up to 16/16, so a file
// with its five phases at 100 contributes exactly 100.
InstallNotificationReceiver::InstallNotificationReceiver(InstallCore::EventManager& events,
                                                         InstallCore::SettingManager& settings,
                                                         std::int32_t fileCount)
    : progress_(events, kProgressEvent),
      fileCount_(fileCount),
      phases_{{{1.0f / 16, L"process", 0},
               {8.0f / 16, L"download", InstallError::kDownload},
               {2.0f / 16, L"extract", InstallError::kExtract},
               {4.0f / 16, L"install", InstallError::kInstall},
               {1.0f / 16, L"service_startup", InstallError::kServiceStartup}}},
      events_(events),
      settings_(settings) {}

// A phase without a timer leaves its setting unwritten, so a download that was not timed is not
// stored as 0.
InstallNotificationReceiver::~InstallNotificationReceiver() {
    for (const auto& [phase, key] : {std::pair{kDownloadPhase, "Performance.Product.DownloadTime"},
                                     std::pair{kInstallPhase, "Performance.Product.InstallTime"}}) {
        const auto timer = timers_.find(phase);
        if (timer != timers_.end()) settings_.SetInt(key, static_cast<int>(timer->second.elapsedMilliseconds));
    }
}

// Phases count from 1; for 0, a negative number or one above 5 the result is null, which callers
// must check.
InstallNotificationReceiver::Phase* InstallNotificationReceiver::FindPhase(std::int32_t phase) {
    if (phase < 1 || phase > static_cast<std::int32_t>(phases_.size())) return nullptr;
    return &phases_[static_cast<std::size_t>(phase - 1)];
}

void InstallNotificationReceiver::SetEnvironment(std::shared_ptr<InstallEnvironment> environment) {
    environment_ = std::move(environment);
}

void InstallNotificationReceiver::BeginInstructionFile() {
    // Zero means no phase yet, so the first progress of the new file is not taken for a change
    // from the old file's last phase.
    lastPhase_ = 0;
    lastPercent_ = 0;
    // Capped at the file count, so that extra calls cannot push the completed share past the
    // total.
    if (fileIndex_ < fileCount_) ++fileIndex_;
    // The completed files already count 100 each; phases left from the previous file would count again.
    for (Phase& phase : phases_) phase.contribution = 0.0f;
}

void InstallNotificationReceiver::SetPhaseProgress(std::int32_t phase, std::int32_t percent) {
    Phase* entry = FindPhase(phase);
    if (entry == nullptr) {
        CORE_LOG(4, L"Ignore unexpected update progress type: %lu", static_cast<unsigned long>(phase));
        return;
    }
    entry->contribution = static_cast<float>(percent) * entry->weight;
}

// Example: in file 2 of 2, download reports 50 after process. Download gives 50 * 8/16 = 25,
// process is raised to 6.25, and the finished file adds 100, so (100 + 31.25) / 2 rounds to 66.
void InstallNotificationReceiver::OnProgress(std::int32_t phase, std::int32_t percent) {
    if (phase == 0) {
        CORE_LOG(4, L"Unspecified install progress type");
        return;
    }
    SetPhaseProgress(phase, percent);
    if (phase != lastPhase_ && lastPhase_ != 0) {
        // The engine may move on before reporting 100 for a phase, so the phase just left is
        // counted as complete.
        SetPhaseProgress(lastPhase_, 100);
        CheckWebViewRequirement(phase);
    }
    float sum = 0.0f;
    for (const Phase& entry : phases_) sum += entry.contribution;
    const float completedFiles = fileIndex_ != 0 ? static_cast<float>(fileIndex_ * 100 - 100) : 0.0f;
    // A file count of 0 is treated as 1 to avoid dividing by zero.
    const float files = fileCount_ != 0 ? static_cast<float>(fileCount_) : 1.0f;
    const auto overall = static_cast<std::int32_t>(std::lround((completedFiles + sum) / files));
    lastPhase_ = phase;
    lastPercent_ = percent;
    // Returning to an earlier phase or a lower percentage can reduce the sum; what is sent stays
    // at the highest value reached.
    if (overall > keptMaximum_) keptMaximum_ = overall;
    RefreshProductInfo();
    const auto timer = timers_.find(phase);
    if (timer != timers_.end()) {
        // Measured up to the latest progress of this phase, so time after its last report is not
        // included.
        timer->second.elapsedMilliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::steady_clock::now() - timer->second.start)
                                                .count();
    }
    progress_.Send(phase, keptMaximum_, false);
}

// Runs on a change of phase within a file. It starts the timer of the phase being entered, and on
// entering install it also announces a needed browser component.
void InstallNotificationReceiver::CheckWebViewRequirement(std::int32_t phase) {
    if (!environment_) return;
    timers_[phase].start = std::chrono::steady_clock::now();
    if (phase != kInstallPhase) return;
    std::wstring install;
    if (!environment_->GetVariable(L"INSTALL_WEBVIEW", install) || platform::FoldedAscii(install) != L"true") return;
    std::wstring version;
    // The machine-wide version is preferred; the per-user one is read when that is missing or
    // empty. If neither gives a version, the event goes out with an empty payload.
    if (!environment_->GetVariable(L"WEBVIEW2_REGISTRY_HKLM_VALUE", version) || version.empty()) {
        if (!environment_->GetVariable(L"WEBVIEW2_REGISTRY_HKCU_VALUE", version)) version.clear();
    }
    const std::wstring payload = version.empty() ? std::wstring() : L"existing_webview_version_" + version;
    CORE_LOG(1, L"WebView installation is required");
    static_cast<void>(events_.Trigger("InstallCondition.WebViewRequired", payload));
}

// Tried at each progress until the script has set PRODUCT_VERSION; after the first success the
// flag stops further lookups.
void InstallNotificationReceiver::RefreshProductInfo() {
    if (!productInfoPending_.load() || !environment_) return;
    std::wstring version;
    const bool found = environment_->GetVariable(L"PRODUCT_VERSION", version);
    if (found) {
        CORE_LOG(1, L"Refresh product info. Setting: '%hs', value: '%ls'", "Product.Version", version.c_str());
        settings_.SetString("Product.Version", version);
    }
    productInfoPending_.store(!found);
}

void InstallNotificationReceiver::RecordEngineError(std::int32_t kind, std::int32_t detail) {
    // Only package errors carry text, with the detail as eight hex digits, for example
    // appx_error_0x80073CFF. Other kinds keep just the number.
    if (kind == InstallCore::kErrorSourceAppPackage) {
        errors_.push_back({core_tech::v1::format_wide_flagged(L"appx_error_0x%08X", static_cast<unsigned>(detail)), detail,
                           InstallError::kAppPackage});
    } else {
        errors_.push_back({L"", detail, InstallError::kEngine});
    }
}

void InstallNotificationReceiver::OnError(std::int32_t kind, std::int32_t detail) {
    RecordEngineError(kind, detail);
}

bool InstallNotificationReceiver::OnErrorRetry(std::int32_t kind, std::int32_t detail) {
    RecordEngineError(kind, detail);
    return false;
}

void InstallNotificationReceiver::OnAppxInstalled(const std::wstring& packageFamilyName) {
    CORE_LOG(1, L"Appx install is done, trying to set setting: %hs, with value: %ls", "Product.PackageFamilyName",
             packageFamilyName.c_str());
    if (!settings_.SetString("Product.PackageFamilyName", packageFamilyName)) {
        CORE_LOG(4, L"Failed to set setting: %hs", "Product.PackageFamilyName");
    }
}

void InstallNotificationReceiver::OnInstructionError(const std::wstring&, std::int32_t code,
                                                     const InstallCore::InstructionAttributes& attributes,
                                                     bool ignorable) {
    std::wstring text;
    for (const auto& [name, value] : attributes) {
        // Quotes keep a value with spaces readable as one: Path=a b is written as Path="a b";
        // while Mode=1 becomes Mode=1;.
        text += HasClassicSpace(value) ? name + L"=\"" + value + L"\";" : name + L"=" + value + L";";
    }
    // The values are a script's (command lines, parameters): the record the page and telemetry receive keeps no
    // URL's user information, as no log line does.
    text = core_tech::v1::loggable_text(text);
    CORE_LOG(6, L"%ls encountered while executing XML instruction. Error=%d;%ls\\n",
             ignorable ? L"Ignorable error" : L"Error", code, text.c_str());
    // An ignorable error is logged but not stored, so it cannot become the record that explains a
    // failed run.
    if (!ignorable) errors_.push_back({text, code, InstallError::kEngine});
}

void InstallNotificationReceiver::SendFinalProgress() {
    keptMaximum_ = 100;
    progress_.Send(lastPhase_, 100, true);
}

// Works on a copy, so errors_ keeps its records. With nothing recorded, the exit code stands in as
// an engine error. Example: download at 40 percent with error 5 and no text gives
// "download_progress_percent=40;error=5;" and type 3.
void InstallNotificationReceiver::ComposeFailureRecord(std::vector<InstallError>& errors, std::int32_t exitCode) {
    errors = errors_;
    InstallError last{L"", exitCode, InstallError::kEngine};
    if (!errors.empty()) {
        last = errors.back();
        errors.pop_back();
    }
    const wchar_t* phaseName = L"process";
    std::int32_t type = last.ErrorType;
    // From phase 2 on, the phase's kind replaces the kind of the record; in phase 0 or 1 the
    // record keeps its own, under the name "process".
    if (lastPhase_ >= 2) {
        if (const Phase* phase = FindPhase(lastPhase_)) {
            phaseName = phase->name;
            type = phase->errorType;
        }
    }
    errors.push_back({core_tech::v1::format_wide_flagged(L"%ls_progress_percent=%d;error=%d;%ls", phaseName, lastPercent_, last.Error,
                             last.DebugInfo.c_str()),
                      last.Error, type});
    // Ends the progress at the percentage reached, where SendFinalProgress would show 100.
    progress_.Send(lastPhase_, keptMaximum_, true);
}

}  // namespace Installer
