#include "etw-logging/detail/global_settings_impl.h"

#include <string>

#include "core_tech/error_category.h"
#include "core_tech/time_identity.h"
#include "etw-logging/detail/self_log.h"
#include "etw-logging/detail/settings_registry.h"

// Threads of this system never impersonate (the platform has no impersonation), so every read runs under the
// process's own identity without a revert-to-self step.
namespace etw_logging::v1 {
namespace {

using namespace settings_registry;

constexpr core_tech::v1::version first_current_version{{1, 38, 0, 0}};

std::atomic<bool> settings_initialised{false};

bool read_switch(std::uint8_t hive, std::wstring_view name, std::wstring_view legacy_name) noexcept {
    if (auto value = read_settings_dword(hive, etw_key_path, name)) return value.value() != 0;
    if (auto value = read_settings_dword(hive, product_key_path, legacy_name)) return value.value() != 0;
    return false;
}

std::uint32_t read_number(std::uint8_t hive, std::wstring_view name) noexcept {
    auto value = read_settings_dword(hive, etw_key_path, name);
    return value ? value.value() : 0;
}

bool older_than(const core_tech::v1::version& version, const core_tech::v1::version& reference) noexcept {
    for (int i = 0; i < 4; ++i) {
        if (version.parts[i] != reference.parts[i]) return version.parts[i] < reference.parts[i];
    }
    return false;
}

}  // namespace

std::atomic<bool> internal_logs_enabled{false};
std::atomic<bool> stdout_echo_enabled{false};

global_settings_impl::global_settings_impl(std::uint8_t settings_hive) noexcept : settings_hive_(settings_hive) {
    // Not locked: two racing first constructions read the same value.
    if (settings_initialised.load()) return;
    const std::uint32_t flags = internal_logs();
    internal_logs_enabled.exchange((flags & 1) != 0);
    // A Linux process always has a standard output stream to print to.
    stdout_echo_enabled.exchange((flags & 2) != 0);
    settings_initialised.store(true);
}

bool global_settings_impl::is_legacy_product() const noexcept {
    std::wstring text;
    auto read = read_settings_string(settings_hive_, product_key_path, L"version");
    if (read) {
        text = std::move(read.value());
    } else {
        self_log(read.error(), ETW_SELF_LOG_SITE(214, L"[etw] failed to read version string"));
    }
    auto version = core_tech::v1::parse_version(text.c_str(), text.size());
    if (!version) {
        self_log(version.error(), ETW_SELF_LOG_SITE(220, L"[etw] failed to parse version string '%ls'"), text.c_str());
        return true;
    }
    self_log({}, ETW_SELF_LOG_SITE(224, L"[etw] product version is '%ls'"), text.c_str());
    return older_than(version.value(), first_current_version);
}

bool global_settings_impl::echo_ods() const noexcept {
    return read_switch(settings_hive_, L"etw-echo-ods", L"rtlogs");
}

bool global_settings_impl::unbounded() const noexcept {
    return read_switch(settings_hive_, L"etw-unbounded", L"framework-unbounded-logs");
}

std::uint32_t global_settings_impl::internal_logs() const noexcept {
    return read_number(settings_hive_, L"etw-internal-logs");
}

std::uint32_t global_settings_impl::size_limit() const noexcept { return read_number(settings_hive_, L"etw-size-limit"); }

std::uint32_t global_settings_impl::file_size() const noexcept { return read_number(settings_hive_, L"etw-file-size"); }

std::uint8_t global_settings_impl::wof_compression() const noexcept {
    const std::uint32_t value = read_number(settings_hive_, L"etw-wof-compression");
    return value == 1 || value == 2 ? static_cast<std::uint8_t>(value) : 0;
}

std::int64_t global_settings_impl::last_prune_time() const noexcept {
    auto value = read_settings_qword(settings_hive_, volatile_key_path, L"last-prune-time");
    if (value) return value.value();
    if (value.error() != core_tech::v1::make_error_condition(core_tech::v1::registry_condition::not_found)) {
        self_log(value.error(), ETW_SELF_LOG_SITE(331, L"[etw] failed to read last prune time"));
    }
    return 0;
}

void global_settings_impl::set_last_prune_time(std::int64_t time) const noexcept {
    create_settings_key(settings_hive_, product_key_path, false);
    create_settings_key(settings_hive_, etw_key_path, false);
    create_settings_key(settings_hive_, volatile_key_path, true);
    const std::error_code error = write_settings_qword(settings_hive_, volatile_key_path, L"last-prune-time", time);
    if (error) self_log(error, ETW_SELF_LOG_SITE(352, L"[etw] failed to write last prune time"));
}

const global_settings& shared_global_settings() noexcept {
    static const global_settings_impl settings{0};
    return settings;
}

namespace testing {
void reset_settings_initialised() noexcept { settings_initialised.store(false); }
}  // namespace testing

}  // namespace etw_logging::v1
