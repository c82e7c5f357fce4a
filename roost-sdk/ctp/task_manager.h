#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// The settings-service client's worker pool: its interfaces.
namespace ctp {

namespace framework::v1 {

// One unit of work. It lives in memory from task_manager::allocate; its destructor does not free that memory,
// the manager does, with the size and alignment the task records.
class task {
public:
    virtual ~task() = default;
    virtual void execute() = 0;

    std::uint32_t size = 0;
    std::uint32_t alignment = 0;
};

// Told about tasks of the modules it listens to. Times are 100-ns units of the unbiased interrupt time.
class task_listener {
public:
    virtual ~task_listener() = default;
    virtual void on_task_added(const void* module, std::uint64_t id) = 0;
    virtual void on_task_started(const void* module, std::uint64_t id, std::uint64_t start_time) = 0;
    virtual void on_task_finished(const void* module, std::uint64_t id, std::uint64_t end_time,
                                  std::uint64_t duration) = 0;
    virtual void on_task_cancelled(const void* module, std::uint64_t id) = 0;
};

}  // namespace framework::v1

// The module an address belongs to; the path is borrowed from the caller_info's cache.
struct caller_record {
    const void* module = nullptr;
    std::wstring_view path;
};

class caller_info {
public:
    virtual ~caller_info() = default;
    virtual caller_record module_of(const void* address) = 0;
};

class task_manager {
public:
    static constexpr std::uint32_t long_task_flag = 0x10000;

    virtual ~task_manager() = default;
    // Takes the task (made with allocate); 0 and the id, or 0x80000001.
    virtual std::int32_t add_task(framework::v1::task* task, std::uint64_t* id, std::uint32_t flags,
                                  std::string_view name) = 0;
    // 0, or 0x80000006 when no queued task has the id.
    virtual std::int32_t cancel_task(std::uint64_t id) = 0;
    // Adds an entry, or removes every entry of the listener (0x80000003 when there was none).
    virtual std::int32_t listen(framework::v1::task_listener* listener, bool add, const void* module_filter) = 0;
    virtual void* allocate(std::size_t size, std::size_t alignment) noexcept = 0;
    virtual void free(void* memory, std::size_t size, std::size_t alignment) noexcept = 0;
};

}  // namespace ctp
