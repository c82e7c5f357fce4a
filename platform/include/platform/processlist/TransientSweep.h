#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What the run of a transient uid leaves when it is killed before its own end (HostAccount::End never ran): the
// uid's lock file, its home, the pipe socket made for it, its System V and POSIX IPC objects. A later run of root
// removes them, for each uid whose lock file lies in <root>/run/qdx/uids, whose lock no run holds and that no
// process holds; one that processes still hold is reported with that problem and left alone. A uid without a lock
// file of ours is never touched: the range is shared with the dynamic users of service managers, and neither is a
// uid some account names.
namespace platform {

struct SweptTransientUid {
    std::uint32_t uid = 0;
    std::vector<std::string> removed;  // what went, each in a few words, the lock file last
    std::string problem;               // what stayed and why; empty when everything went (then the lock file went)
};

struct TransientSweep {
    std::vector<SweptTransientUid> uids;
    std::string refusal;  // why the lock folder could not be used; empty when it could, or does not exist
};

// Root only. A uid whose things could not all be removed keeps its lock file, so the next run tries again.
TransientSweep SweepEndedTransientRuns();

}  // namespace platform
