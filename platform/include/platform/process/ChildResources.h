#pragma once

#include <cstdint>

// What the children this process has waited for used.
namespace platform {

// The largest peak resident set of any child waited for so far (and of its waited-for descendants), in KiB.
std::uint64_t PeakChildResidentKiB() noexcept;

}  // namespace platform
