#pragma once

#include <cstdint>

namespace core_tech::v1 {

// Joins the calling thread to a COM apartment for the scope's lifetime. Only a join that really happened on this
// thread (S_OK or S_FALSE) is undone, and only on the thread that made it.
class com_initializer {
public:
    // Throws std::system_error ("failed to initialize COM", the HRESULT in the win32 category) on refusal;
    // RPC_E_CHANGED_MODE is a refusal unless accept_changed_mode is set.
    com_initializer(std::uint32_t flags, bool accept_changed_mode);
    ~com_initializer();
    com_initializer(com_initializer&& other) noexcept;
    com_initializer& operator=(com_initializer&&) = delete;
    com_initializer(const com_initializer&) = delete;
    com_initializer& operator=(const com_initializer&) = delete;

    std::int32_t result() const noexcept { return result_; }

private:
    std::int32_t result_;
    std::uint32_t thread_id_;
};

}  // namespace core_tech::v1
