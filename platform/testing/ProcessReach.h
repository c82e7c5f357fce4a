#pragma once

#include <cstdint>

namespace platform::testing {

// The ways into another process that, for a process of the same uid, only the target's non-dumpable flag closes.
enum class ProcessWay { Ptrace, Environment, Root };
inline constexpr ProcessWay kProcessWays[] = {ProcessWay::Ptrace, ProcessWay::Environment, ProcessWay::Root};

const char* NameOf(ProcessWay way) noexcept;

// Whether the calling process gets into `pid` that way: attaches (and detaches at once), reads a byte of its
// environment, opens its root folder. Allocates nothing, so a forked child of a threaded process may call it.
bool CanReach(std::uint32_t pid, ProcessWay way) noexcept;

}  // namespace platform::testing
