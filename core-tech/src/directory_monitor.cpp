/*
 * Reports changes in a directory through callbacks, using a chain of asynchronous reads. The
 * constructor opens the watch, start stores the callbacks and issues the first read, and a
 * completion walks the records in the shared buffer, hands them to the change callback and then
 * issues the next read. lock_ guards the callbacks, the chosen record format and the walk, while
 * stopped_ is atomic so that a stop can be seen by a walk that is still holding the lock. The
 * factory functions at the end turn constructor exceptions into error results.
 */
#include "core_tech/directory_monitor.h"

#include "core_tech/error_category.h"
#include "core_tech/error_report.h"
#include "core_tech/file_helpers.h"
#include "platform/watch/DirectoryWatch.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace core_tech::v1 {
namespace {

constexpr std::uint32_t subtree_flag = 0x1;

// Accepts a drive letter with a colon, or two leading backslashes: "c:" and "\\server" match,
// while "/var/log", "C" and an empty path do not.
bool is_windows_form(std::wstring_view path) noexcept {
    const bool drive = path.size() >= 2 && path[1] == L':' &&
                       ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z'));
    const bool unc = path.size() >= 2 && path[0] == L'\\' && path[1] == L'\\';
    return drive || unc;
}

class directory_monitor_impl final : public directory_monitor {
public:
    // Throws std::system_error when the directory cannot be opened; make_directory_monitor catches
    // it. No read is issued here, so changes are not delivered until start is called.
    directory_monitor_impl(std::uint32_t notify_filter, std::uint32_t flags, std::wstring_view directory)
        : path_(detail::directory_monitor_path(directory)),
          notify_filter_(notify_filter),
          flags_(flags),
          subtree_((flags & subtree_flag) != 0),
          buffer_size_(subtree_ ? directory_subtree_buffer_size : directory_buffer_size) {
        platform::DWORD error = platform::ERROR_SUCCESS;
        watch_ = platform::DirectoryWatch::Open(remove_path_prefix(path_), error);
        if (watch_ == nullptr) throw std::system_error(make_win32_error(error));
        // 8-byte units: the records hold 64-bit fields.
        buffer_ = std::make_unique<std::uint64_t[]>(buffer_size_ / sizeof(std::uint64_t));
    }

    ~directory_monitor_impl() override {
        {
            // Nothing reaches the owner once it is destroying the monitor, not even a read completing now.
            std::scoped_lock lock(lock_);
            // Taking the lock also waits for a callback that is running on another thread.
            on_change_ = change_callback{};
            on_error_ = error_callback{};
        }
        stop_watch();
        // The watch goes first: its thread may still hold a read whose completion points at this monitor.
        watch_.reset();
    }

    std::error_code start(change_callback on_change, error_callback on_error) override {
        std::scoped_lock lock(lock_);
        // A nonzero record format means that an earlier start succeeded and stop has not been
        // called since. After a failed start it is still 0, so start may be tried again.
        if (notify_info_class_ != 0) return make_generic_error(std::errc::connection_already_in_progress);
        on_change_ = std::move(on_change);
        on_error_ = std::move(on_error);
        stopped_.store(false);
        return issue_read();
    }

    void stop() override { stop_watch(); }

    bool stopped() const override { return stopped_.load(); }

private:
    void stop_watch() {
        // Set before Cancel, so that a completion caused by the cancellation finds it true and
        // does not issue another read. Cancel itself runs without lock_, which leaves a completion
        // on another thread free to take it.
        stopped_.exchange(true);
        watch_->Cancel();
        std::scoped_lock lock(lock_);
        // The error callback stays in place, so a read that completes with an error after stop can
        // still be reported. Resetting the format to 0 is what allows a new start.
        on_change_ = change_callback{};
        notify_info_class_ = 0;
    }

    platform::DWORD read(std::uint32_t information_class) {
        return watch_->Read(buffer_.get(), buffer_size_, subtree_, notify_filter_, information_class,
                            [this](platform::DWORD error, std::uint32_t bytes) { on_completion(error, bytes); });
    }

    // Called with the lock held.
    void report(std::error_code code) {
        // Both callbacks run with lock_ held, and the mutex is not recursive, so a callback must
        // not call start or stop on the same monitor.
        if (on_error_) on_error_(code);
    }

    // Called with the lock held.
    std::error_code issue_read() {
        platform::DWORD error = platform::ERROR_SUCCESS;
        if (notify_info_class_ != 0) {
            error = read(notify_info_class_);
        } else {
            // Tries the richest record format first and keeps the first one the directory accepts;
            // later reads reuse it. The lock is held until the choice is stored, so a completion
            // on another thread cannot start walking before the format is known. If all three are
            // refused, the error of the last attempt is the one returned.
            for (const std::uint32_t candidate : {platform::ReadDirectoryNotifyFullInformation,
                                                  platform::ReadDirectoryNotifyExtendedInformation,
                                                  platform::ReadDirectoryNotifyInformation}) {
                error = read(candidate);
                if (error == platform::ERROR_SUCCESS) {
                    notify_info_class_ = candidate;
                    break;
                }
            }
        }
        if (error == platform::ERROR_SUCCESS) return {};
        const std::error_code code = make_win32_error(error);
        // A failed read breaks the chain, since no completion will follow to issue the next one.
        stopped_.store(true);
        report(code);
        return code;
    }

    void on_completion(platform::DWORD error, std::uint32_t bytes) {
        std::scoped_lock lock(lock_);
        if (error != platform::ERROR_SUCCESS) {
            report(make_win32_error(error));
            if (!stopped_.load()) issue_read();
            return;
        }
        if (bytes == 0) {
            // The change buffer overflowed: the lost changes are not reported.
            if (!stopped_.load()) issue_read();
            return;
        }
        walk(bytes);
    }

    // Called with the lock held.
    void walk(std::uint32_t bytes) {
        const auto* base = reinterpret_cast<const std::uint8_t*>(buffer_.get());
        std::size_t offset = 0;
        for (;;) {
            // Checked before each record, so a stop from another thread takes effect between two
            // records. The code reported here has the value 0: it marks the end and is not a
            // failure.
            if (stopped_.load()) {
                report(std::error_code(0, std::system_category()));
                return;
            }
            const std::uint8_t* record = base + offset;
            std::uint32_t next = 0;
            std::uint32_t action = 0;
            // Copied with memcpy rather than read through a cast pointer, which avoids aliasing
            // and alignment rules. Each record starts with the distance to the next one, followed
            // by the action.
            std::memcpy(&next, record, 4);
            std::memcpy(&action, record + 4, 4);
            directory_change_event event;
            event.directory = path_;
            std::size_t name_bytes = 0;
            std::size_t name_offset = 0;
            switch (notify_info_class_) {
                case platform::ReadDirectoryNotifyInformation: {
                    std::uint32_t length = 0;
                    std::memcpy(&length, record + 8, 4);
                    name_bytes = length;
                    name_offset = platform::kDirectoryNotifyBasicNameOffset;
                    break;
                }
                case platform::ReadDirectoryNotifyExtendedInformation:
                case platform::ReadDirectoryNotifyFullInformation: {
                    directory_change_info info{};
                    std::memcpy(&info, record + 8, sizeof(info));
                    event.info = info;
                    // The two extended formats share their layout up to the name length, which is
                    // 2 bytes wide in the full format and 4 bytes in the other.
                    if (notify_info_class_ == platform::ReadDirectoryNotifyFullInformation) {
                        std::uint16_t length = 0;
                        std::memcpy(&length, record + platform::kDirectoryNotifyExtendedNameLengthOffset, 2);
                        name_bytes = length;
                    } else {
                        std::uint32_t length = 0;
                        std::memcpy(&length, record + platform::kDirectoryNotifyExtendedNameLengthOffset, 4);
                        name_bytes = length;
                    }
                    name_offset = platform::kDirectoryNotifyExtendedNameOffset;
                    break;
                }
                default: stopped_.store(true); return;
            }
            // A record that does not lie within what was written ends the walk like an unknown kind of record.
            if (offset + name_offset + name_bytes > bytes || name_bytes % sizeof(wchar_t) != 0) {
                stopped_.store(true);
                return;
            }
            // The name is a view into buffer_, which the next read overwrites, so a callback that
            // wants to keep it must copy it. With a 4-byte wchar_t, 20 name bytes give 5
            // characters, while 18 would have ended the walk above.
            event.file_name = std::wstring_view(reinterpret_cast<const wchar_t*>(record + name_offset),
                                                name_bytes / sizeof(wchar_t));
            if (on_change_) on_change_(action, event);
            if (next == 0) break;
            offset += next;
        }
        // Issued only after the last record, because the read reuses the buffer being walked.
        if (!stopped_.load()) issue_read();
    }

    const std::wstring path_;
    const std::uint32_t notify_filter_;
    const std::uint32_t flags_;
    const bool subtree_;
    const std::uint32_t buffer_size_;
    // Members are destroyed in reverse order, so without the explicit reset in the destructor the
    // buffer, the lock and the callbacks would go before the watch.
    std::unique_ptr<platform::DirectoryWatch> watch_;
    std::unique_ptr<std::uint64_t[]> buffer_;
    std::mutex lock_;
    change_callback on_change_;
    error_callback on_error_;
    // Tells walk how to decode the records; 0 means not started.
    std::uint32_t notify_info_class_ = 0;
    // False before the first start as well, so stopped() does not tell whether monitoring has
    // begun.
    std::atomic<bool> stopped_{false};
};

}  // namespace

namespace detail {
// Makes the path end in a separator of its own style: "/var/log" becomes "/var/log/", and an empty
// path becomes "/". A Windows path that to_long_path cannot convert is used as given.
std::wstring directory_monitor_path(std::wstring_view directory) {
    if (is_windows_form(directory)) {
        std::wstring path = to_long_path(directory).value_or(std::wstring(directory));
        if (path.empty() || path.back() != L'\\') path.push_back(L'\\');
        return path;
    }
    std::wstring path(directory);
    if (path.empty() || path.back() != L'/') path.push_back(L'/');
    return path;
}
}  // namespace detail

outcome<std::unique_ptr<directory_monitor>> make_directory_monitor(std::wstring_view directory,
                                                                   std::uint32_t notify_filter,
                                                                   std::uint32_t flags) noexcept {
    try {
        return std::unique_ptr<directory_monitor>(
            std::make_unique<directory_monitor_impl>(notify_filter, flags, directory));
    } catch (...) {
        return make_error_from_current_exception();
    }
}

outcome<std::unique_ptr<directory_monitor>> make_directory_monitor(std::wstring_view directory) noexcept {
    return make_directory_monitor(directory, directory_notify_filter, 0);
}

}  // namespace core_tech::v1
