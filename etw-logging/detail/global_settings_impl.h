#pragma once

#include <atomic>
#include <cstdint>

#include "etw-logging/detail/global_settings.h"

namespace etw_logging::v1 {

// Registry paths below the machine hive (64-bit view).
inline constexpr wchar_t product_key_path[] = L"SOFTWARE\\Corvane\\qdx";
inline constexpr wchar_t etw_key_path[] = L"SOFTWARE\\Corvane\\qdx\\etw";
inline constexpr wchar_t volatile_key_path[] = L"SOFTWARE\\Corvane\\qdx\\etw\\volatile";

// Set by the first construction of a global_settings_impl in the process and kept until exit.
extern std::atomic<bool> internal_logs_enabled;
extern std::atomic<bool> stdout_echo_enabled;

class global_settings_impl final : public global_settings {
public:
    // 0: the machine hive; 1: the calling user's hive. The first construction in the process reads
    // "etw-internal-logs" once into the two flags above.
    explicit global_settings_impl(std::uint8_t settings_hive = 0) noexcept;

    bool is_legacy_product() const noexcept override;
    bool echo_ods() const noexcept override;
    bool unbounded() const noexcept override;
    std::uint32_t internal_logs() const noexcept override;
    std::uint32_t size_limit() const noexcept override;
    std::uint32_t file_size() const noexcept override;
    std::uint8_t wof_compression() const noexcept override;
    std::int64_t last_prune_time() const noexcept override;
    void set_last_prune_time(std::int64_t time) const noexcept override;

private:
    std::uint8_t settings_hive_;
};

// One machine-hive instance for the life of the process.
const global_settings& shared_global_settings() noexcept;

namespace testing {
// Forgets the one-time read so that the next construction reads "etw-internal-logs" again (tests only).
void reset_settings_initialised() noexcept;
}  // namespace testing

}  // namespace etw_logging::v1
