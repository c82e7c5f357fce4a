#pragma once

#include <cstdint>

// The machine-wide tuning of the logging library, read afresh from the registry at every call.
namespace etw_logging::v1 {

class global_settings {
public:
    virtual ~global_settings() = default;

    // True when the installed product is older than 1.38, or its version cannot be read or parsed.
    virtual bool is_legacy_product() const noexcept = 0;
    // "etw-echo-ods", falling back to "rtlogs" when it cannot be read.
    virtual bool echo_ods() const noexcept = 0;
    // "etw-unbounded", falling back to "framework-unbounded-logs".
    virtual bool unbounded() const noexcept = 0;
    virtual std::uint32_t internal_logs() const noexcept = 0;
    // MiB; 0 = library default.
    virtual std::uint32_t size_limit() const noexcept = 0;
    virtual std::uint32_t file_size() const noexcept = 0;
    // 1 (WoF, LZX) or 2 (NTFS) when the value is exactly that, else 0.
    virtual std::uint8_t wof_compression() const noexcept = 0;
    // In the pruner's clock (100 ns units of unbiased interrupt time); 0 when absent or unreadable.
    virtual std::int64_t last_prune_time() const noexcept = 0;
    virtual void set_last_prune_time(std::int64_t time) const noexcept = 0;
};

}  // namespace etw_logging::v1
