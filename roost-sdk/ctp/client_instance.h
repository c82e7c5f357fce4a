#pragma once

#include "roost-sdk/ctp/external_client.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace ctp {

namespace v1 {
// Keeps the process's client alive; while it lives its client is the current client.
class client_instance {
public:
    virtual ~client_instance() = default;
};
}  // namespace v1

// Creates the process's client instance around `client`, or around a new standard client when it is null.
// Throws when COM cannot be initialised on the calling thread or memory runs out.
std::unique_ptr<v1::client_instance> initialize_client(std::unique_ptr<v1::external_client> client = nullptr);

// The client of the living instance, or null.
v1::external_client* current_client() noexcept;
// Set by every instance construction: bits 40 and up from the interrupt time, the low 40 bits 0.
std::uint64_t client_uid() noexcept;

namespace detail {
// Prepares COM on the calling thread: multithreaded apartment, the process's security recorded once.
std::int32_t init_com();
}  // namespace detail

}  // namespace ctp
