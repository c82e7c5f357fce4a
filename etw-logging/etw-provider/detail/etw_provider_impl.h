#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "etw-logging/etw-provider/etw_provider.h"
#include "platform/trace/TraceTypes.h"

namespace etw_logging::v1 {

// One pool buffer: the thread name query and then the message's UTF-8 text.
inline constexpr std::size_t message_buffer_bytes = 8192;
// 48-byte header and ten 16-byte fields.
inline constexpr std::uint16_t event_size = 208;
inline constexpr std::uint32_t event_flags = 0x00120000;  // WNODE_FLAG_TRACED_GUID | WNODE_FLAG_USE_MOF_PTR
inline constexpr char truncation_marker[] = "<{!truncated!}>";
inline constexpr char no_module_name[] = "{no-module-name}";
inline constexpr char no_product_version[] = "{no-product-version}";

class alignas(64) etw_provider {
public:
    etw_provider() noexcept = default;
    // Unregisters (when registered) and frees the pool.
    ~etw_provider();
    etw_provider(const etw_provider&) = delete;
    etw_provider& operator=(const etw_provider&) = delete;

    std::error_code initialize_provider(const provider_settings& settings);

    std::error_code pooled_write(const log_site* site, log_level level, const wchar_t* file_name,
                                 std::size_t file_name_length, const wchar_t* message,
                                 std::size_t message_length) noexcept;
    // The event itself, with one pool buffer of message_buffer_bytes.
    std::error_code event_write(const log_site* site, log_level level, const wchar_t* file_name,
                                std::size_t file_name_length, const wchar_t* message, std::size_t message_length,
                                char* buffer);

    // The request routine given to the registration; called by the trace layer on enable and disable.
    static std::uint32_t control_callback(std::uint32_t request_code, void* context, std::uint32_t* buffer_size,
                                          void* buffer);

    platform::trace::TRACEHANDLE registration_handle() const noexcept { return registration_; }
    platform::trace::TRACEHANDLE logger_handle() const noexcept { return logger_handle_.load(); }
    std::uint32_t enable_level() const noexcept { return enable_level_.load(); }
    std::uint32_t enable_flags() const noexcept { return enable_flags_.load(); }
    // -1 until the first write built the pool.
    std::int32_t free_buffers() const noexcept { return free_count_.load(); }
    std::size_t pool_buffers() const noexcept { return pool_size_; }
    const std::string& module_name() const noexcept { return module_name_narrow_; }
    const std::string& product_version() const noexcept { return product_version_narrow_; }
    const std::string& component_name() const noexcept { return component_name_narrow_; }

private:
    struct aligned_block_deleter {
        void operator()(char* block) const noexcept;
    };

    void build_pool();
    char* acquire_buffer() noexcept;
    void release_buffer(char* buffer) noexcept;

    platform::trace::GUID event_class_;
    platform::trace::GUID control_;
    platform::trace::TRACEHANDLE registration_ = 0;
    std::wstring module_name_;
    std::wstring product_version_;
    std::wstring component_name_;
    std::string module_name_narrow_;
    std::string product_version_narrow_;
    std::string component_name_narrow_;
    std::atomic<platform::trace::TRACEHANDLE> logger_handle_{0};
    std::atomic<std::uint32_t> enable_level_{0};
    std::atomic<std::uint32_t> enable_flags_{0};

    std::mutex pool_lock_;
    std::unique_ptr<char, aligned_block_deleter> pool_block_;
    std::vector<char*> free_list_;
    std::atomic<std::int32_t> free_count_{-1};  // the list's size, changed only under pool_lock_
    std::atomic<bool> pool_built_{false};
    std::size_t pool_size_ = 0;
};

// Number of pool buffers: two per hardware thread, the thread count clamped to [8, 32] in the main program and
// to [4, 16] in a shared library.
std::size_t message_pool_size(std::uint32_t hardware_threads, bool in_main_program) noexcept;

// The source file as sent: "{null}" for null; the last two components with the backslash before them for a
// text of two or more backslashes whose last one is not its first character; any other text whole.
std::string_view shorten_source_file(const char* source_file) noexcept;

// At most 63 characters, each above 0x7F a blank, NUL-terminated; returns the length.
std::size_t ascii_copy_64(char (&target)[64], const wchar_t* text, std::size_t length) noexcept;

// The narrow copy of a wide text: same length, each character above 0x7F a blank.
std::string narrow_copy(std::wstring_view text);

// The message as UTF-8 in a buffer of message_buffer_bytes; returns the length. A message that does not fit is
// cut and ends in the truncation marker; one that cannot be converted becomes U+FFFD.
std::uint32_t message_to_utf8(const wchar_t* message, std::size_t length, char* buffer) noexcept;

// The debugger echo line of one message.
std::wstring format_echo_line(log_level level, std::uint32_t process_id, std::uint32_t thread_id,
                              std::wstring_view component, const wchar_t* file_name, std::size_t file_name_length,
                              const log_site& site, const wchar_t* message, std::size_t message_length);

}  // namespace etw_logging::v1
