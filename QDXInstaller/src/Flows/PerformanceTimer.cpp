#include "QDXInstaller/src/Flows/PerformanceTimer.h"

#include <chrono>
#include <utility>

namespace Installer {
namespace {

std::int64_t SteadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void SetIntSetting(InstallCore::SettingManager& settings, std::uint64_t milliseconds, const std::string& key) {
    settings.SetInt(key, static_cast<int>(static_cast<std::uint32_t>(milliseconds)));
}

PerformanceTimer::PerformanceTimer(InstallCore::SettingManager& settings) : settings_(settings) {}

void PerformanceTimer::Start() {
    running_.store(true);
    start_ = SteadyNanoseconds();
    end_ = start_;
}

std::uint64_t PerformanceTimer::ElapsedMilliseconds() const {
    const std::int64_t reference = running_.load() ? SteadyNanoseconds() : end_;
    return reference > start_ ? static_cast<std::uint64_t>(reference - start_) / 1000000u : 0;
}

void PerformanceTimer::Save(const std::string& key) const {
    SetIntSetting(settings_, ElapsedMilliseconds(), key);
}

PerformanceTimerGuard::PerformanceTimerGuard(InstallCore::SettingManager& settings, std::string key)
    : timer_(std::make_unique<PerformanceTimer>(settings)), key_(std::move(key)) {
    timer_->Start();
}

PerformanceTimerGuard::~PerformanceTimerGuard() {
    Save();
}

void PerformanceTimerGuard::Save() {
    if (!timer_) return;
    timer_->Save(key_);
    timer_.reset();
}

}  // namespace Installer
