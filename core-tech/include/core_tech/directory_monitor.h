#pragma once

// Reports changes of the entries of one directory to a callback, asynchronously (on the watch's own thread).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include "core_tech/outcome.h"

namespace core_tech::v1 {

namespace detail {
// A type-erased callable that owns its target and is only moved, never copied.
template <typename Signature>
class move_only_callback;

template <typename R, typename... Args>
class move_only_callback<R(Args...)> {
public:
    move_only_callback() noexcept = default;
    template <typename F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, move_only_callback> && std::is_invocable_r_v<R, F&, Args...>)
    move_only_callback(F&& target)  // NOLINT(google-explicit-constructor): any fitting callable converts
        : target_(std::make_unique<holder<std::decay_t<F>>>(std::forward<F>(target))) {}

    explicit operator bool() const noexcept { return target_ != nullptr; }
    R operator()(Args... args) { return target_->call(std::forward<Args>(args)...); }

private:
    struct base {
        virtual ~base() = default;
        virtual R call(Args... args) = 0;
    };
    template <typename F>
    struct holder final : base {
        explicit holder(F&& f) : function(std::move(f)) {}
        explicit holder(const F& f) : function(f) {}
        R call(Args... args) override { return function(std::forward<Args>(args)...); }
        F function;
    };
    std::unique_ptr<base> target_;
};
}  // namespace detail

// Copied unchanged from an extended or full change record.
struct directory_change_info {
    std::int64_t creation_time;
    std::int64_t last_modification_time;
    std::int64_t last_change_time;
    std::int64_t last_access_time;
    std::int64_t allocated_length;
    std::int64_t file_size;
    std::uint32_t file_attributes;
    std::uint32_t reparse_point_tag;
    std::int64_t file_id;
    std::int64_t parent_file_id;
};

// Valid only during the change callback.
struct directory_change_event {
    std::wstring_view file_name;   // relative to the watched directory, not NUL-terminated
    std::wstring_view directory;   // the watched directory in its normalised form (ends in a separator)
    std::optional<directory_change_info> info;   // only with extended or full records
};

inline constexpr std::uint32_t directory_notify_filter = 0x43;   // file names, directory names, creation
inline constexpr std::uint32_t directory_buffer_size = 11'008;
inline constexpr std::uint32_t directory_subtree_buffer_size = 525'696;

class directory_monitor {
public:
    // Action: FILE_ACTION_ADDED 1, REMOVED 2, MODIFIED 3, RENAMED_OLD_NAME 4, RENAMED_NEW_NAME 5.
    using change_callback = detail::move_only_callback<void(const std::uint32_t& action,
                                                            const directory_change_event& event)>;
    using error_callback = detail::move_only_callback<void(std::error_code error)>;

    virtual ~directory_monitor() = default;
    // Both callbacks are required. connection_already_in_progress (generic 103) while watching; otherwise the result
    // of the first read. Callbacks run with the monitor's lock held: they must not call start or stop.
    virtual std::error_code start(change_callback on_change, error_callback on_error) = 0;
    // Ends the watch and waits until no callback runs; start may be called again. Not from inside a callback.
    virtual void stop() = 0;
    virtual bool stopped() const = 0;
};

// Watches one directory (not its subtree) for entries added, removed and renamed. The error of a failed open (as a
// win32 error) or of the construction is returned; nothing is logged.
outcome<std::unique_ptr<directory_monitor>> make_directory_monitor(std::wstring_view directory) noexcept;

// The same with the notify filter and flags given (bit 0: the subtree, which the platform does not watch: starting
// such a monitor fails with ERROR_NOT_SUPPORTED).
outcome<std::unique_ptr<directory_monitor>> make_directory_monitor(std::wstring_view directory,
                                                                   std::uint32_t notify_filter,
                                                                   std::uint32_t flags) noexcept;

namespace detail {
// The watched path as the monitor keeps and reports it: a drive path or a UNC path in its long-path form, ending
// in a backslash; any other path (native '/' paths) as given, ending in '/'.
std::wstring directory_monitor_path(std::wstring_view directory);
}  // namespace detail

}  // namespace core_tech::v1
