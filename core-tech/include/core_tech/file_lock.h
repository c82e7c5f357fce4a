#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <system_error>

#include "core_tech/outcome.h"

// An exclusive lock on the first byte of a lock file, for processes that share a folder. The lock belongs to the
// request's own open of the file: two requests of one process exclude each other like two processes do. It is
// released by destroying (or cancelling) the request; the lock file is never deleted.
namespace core_tech::v1 {

struct lock_file_options {
    std::uint64_t timeout = 0;  // milliseconds; 0 tries once
    bool has_timeout = false;   // without it the wait has no limit
};

class lock_file_request {
public:
    virtual ~lock_file_request() = default;
    // Success when the lock is held. operation_would_block (140) for a try that finds it taken, timed_out (138),
    // operation_canceled (105) when the cancel event (a waitable descriptor, -1 for none) becomes signalled or the
    // request is cancelled, invalid_argument (22) for a timeout beyond 0xFFFFFFFE, else a win32 error.
    virtual std::error_code wait(int cancel_event) noexcept = 0;
    // Ends a pending wait and gives up the lock; later waits answer operation_canceled.
    virtual void cancel() noexcept = 0;
};

// Opens the lock file, creating it when missing (a link in its place is refused); never throws.
outcome<std::unique_ptr<lock_file_request>> make_lock_file_request(std::wstring_view path,
                                                                   const lock_file_options& options) noexcept;

}  // namespace core_tech::v1
