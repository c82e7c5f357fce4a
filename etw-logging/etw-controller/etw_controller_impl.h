/*
 * Declares one object with three roles: it takes session commands, can stand in as a monitor, and
 * receives provider and file events as a monitor sink. Global settings and the monitor are each
 * held as an owning pointer beside a raw one, so the raw one can also name an object owned
 * elsewhere. The asynchronous start has its own mutex, future and thread, apart from the shared
 * lock and the atomic state. Declaration order matters, since members are built top to bottom and
 * destroyed bottom to top.
 */
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core_tech/etw_session.h"
#include "etw-logging/detail/global_settings.h"
#include "etw-logging/etw-controller/etw_controller.h"
#include "etw-logging/etw-controller/pruner.h"
#include "etw-logging/etw-controller/session_monitor.h"

namespace etw_logging::v1::detail {

class alignas(64) etw_controller_impl final : public etw_controller, public monitor, public monitor_sink {
public:
    // Throws when the controller cannot be made (a refused log folder among the causes).
    etw_controller_impl(const session_settings& settings, const controller_identity& identity);
    ~etw_controller_impl() override;
    etw_controller_impl(const etw_controller_impl&) = delete;
    etw_controller_impl& operator=(const etw_controller_impl&) = delete;

    core_tech::v1::outcome<bool> query() override;
    core_tech::v1::outcome<bool> start() override;
    core_tech::v1::outcome<bool> stop() override;
    core_tech::v1::outcome<bool> flush_or_increment(bool increment) override;
    core_tech::v1::outcome<bool> update(std::uint8_t level) override;
    std::uint8_t level() const override;
    std::error_code request_prune() override;
    bool has_session() const override;
    void wait_pending() override;
    void drain() override;

    // The controller acting as a monitor that does nothing.
    int start(int flags, bool enable) noexcept override;
    void add_sink(monitor_sink* sink, bool add) noexcept override;

    void on_provider_event(const platform::GUID& provider, std::uint32_t is_enabled, std::uint8_t level,
                           std::uint64_t match_any_keyword, std::uint64_t match_all_keyword) override;
    void on_file_event(std::wstring_view directory, std::wstring_view file_name, bool created) override;

private:
    bool new_file_mode() const noexcept;
    bool is_legacy() const noexcept;
    core_tech::v1::outcome<bool> start_locked();
    void drain_with(bool destroying);
    void launch_async_start();

    session_settings settings_;
    std::uint32_t caller_buffer_size_kb_ = 0;
    std::unique_ptr<global_settings> owned_global_;
    const global_settings* global_ = nullptr;
    controller_identity identity_;
    bool legacy_product_ = false;
    std::vector<core_tech::v1::trace_provider> providers_;
    std::unique_ptr<core_tech::v1::trace_properties> properties_;
    std::unique_ptr<pruner> pruner_;
    std::unique_ptr<monitor> owned_monitor_;
    monitor* monitor_ = nullptr;
    // A stop request on a std::stop_source cannot be withdrawn, so work that must run after one
    // needs a fresh source.
    std::stop_source stop_source_;

    std::mutex async_lock_;
    // Several threads can wait on copies of this. A default-constructed one has no shared state,
    // so valid() must hold before waiting.
    std::shared_future<void> async_done_;
    // Has to be joined or detached before the members are destroyed, because destroying a joinable
    // std::thread ends the process.
    std::thread async_thread_;
    std::atomic<std::int64_t> async_starts_{0};

    std::atomic<std::uint32_t> start_count_{0};
    std::atomic<bool> starting_{false};
    std::atomic<bool> stop_flag_{false};
    std::atomic<std::uint32_t> lost_events_{0};
    bool drained_ = false;

    // mutable lets const methods lock it. It is not recursive: a method that holds it must not
    // call one that locks it again.
    mutable std::shared_mutex lock_;
};

}  // namespace etw_logging::v1::detail
