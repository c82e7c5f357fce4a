#pragma once

#include "InstallCore/src/DataModel/SettingManager.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace Installer {

// Measures one flow step on the steady clock; the time is saved as an integer setting in milliseconds.
class PerformanceTimer {
public:
    explicit PerformanceTimer(InstallCore::SettingManager& settings);
    virtual ~PerformanceTimer() = default;

    void Start();
    // Whole milliseconds since Start (0 before it).
    std::uint64_t ElapsedMilliseconds() const;
    // Saves the elapsed time under `key` (cut to 32 bits).
    void Save(const std::string& key) const;

private:
    std::int64_t start_ = 0;
    std::int64_t end_ = 0;
    std::atomic<bool> running_{false};
    InstallCore::SettingManager& settings_;
};

// Holds a running timer for one step and saves it exactly once: when the step saves it, or when the step is left
// by an exception.
class PerformanceTimerGuard {
public:
    PerformanceTimerGuard(InstallCore::SettingManager& settings, std::string key);
    ~PerformanceTimerGuard();
    PerformanceTimerGuard(const PerformanceTimerGuard&) = delete;
    PerformanceTimerGuard& operator=(const PerformanceTimerGuard&) = delete;

    // Saves and discards the timer; later calls do nothing.
    void Save();

private:
    std::unique_ptr<PerformanceTimer> timer_;
    std::string key_;
};

// Saves a time under `key` as an integer setting (cut to 32 bits).
void SetIntSetting(InstallCore::SettingManager& settings, std::uint64_t milliseconds, const std::string& key);

}  // namespace Installer
