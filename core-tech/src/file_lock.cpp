#include "core_tech/file_lock.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "core_tech/error_category.h"
#include "core_tech/error_report.h"
#include "platform/core/ErrnoCodes.h"
#include "platform/filelock/FileLock.h"
#include "platform/text/TextEncoding.h"

namespace core_tech::v1 {
namespace {

constexpr std::uint64_t longest_timeout = 0xFFFFFFFE;

class lock_file_request_impl final : public lock_file_request {
public:
    lock_file_request_impl(platform::UniqueFd file, const lock_file_options& options)
        : file_(std::move(file)), options_(options) {}

    ~lock_file_request_impl() override { cancel(); }

    std::error_code wait(int cancel_event) noexcept override {
        std::shared_lock guard(guard_);
        if (cancelled_.load()) return canceled();
        if (options_.has_timeout && options_.timeout > longest_timeout) {
            return make_generic_error(std::errc::invalid_argument);
        }
        const std::int64_t timeout = options_.has_timeout ? static_cast<std::int64_t>(options_.timeout) : -1;
        int error = 0;
        const platform::LockOutcome outcome =
            platform::LockFirstByte(file_.Get(), timeout, cancel_event, cancel_event_.Get(), error);
        std::error_code result;
        switch (outcome) {
            case platform::LockOutcome::Acquired: result = success_code(); break;
            case platform::LockOutcome::WouldBlock: result = make_generic_error(std::errc::operation_would_block); break;
            case platform::LockOutcome::TimedOut: result = make_generic_error(std::errc::timed_out); break;
            case platform::LockOutcome::Cancelled: result = canceled(); break;
            case platform::LockOutcome::Failed: result = make_win32_error(platform::Win32ErrorFromErrno(error)); break;
        }
        return cancelled_.load() ? canceled() : result;
    }

    void cancel() noexcept override {
        cancelled_.exchange(true);
        cancel_event_.Set();
        // Waits until a running wait has left; closing the file drops the lock.
        std::unique_lock guard(guard_);
        file_.Reset();
    }

private:
    static std::error_code canceled() noexcept { return make_generic_error(std::errc::operation_canceled); }

    std::shared_mutex guard_;
    platform::UniqueFd file_;
    platform::ManualResetEvent cancel_event_;
    lock_file_options options_;
    std::atomic<bool> cancelled_{false};
};

}  // namespace

outcome<std::unique_ptr<lock_file_request>> make_lock_file_request(std::wstring_view path,
                                                                   const lock_file_options& options) noexcept {
    try {
        int error = 0;
        platform::UniqueFd file = platform::OpenLockFile(platform::WideToUtf8(path), error);
        if (file.Get() < 0) return make_win32_error(platform::Win32ErrorFromErrno(error));
        return std::unique_ptr<lock_file_request>(std::make_unique<lock_file_request_impl>(std::move(file), options));
    } catch (...) {
        return make_error_from_current_exception();
    }
}

}  // namespace core_tech::v1
