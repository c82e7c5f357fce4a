/*
 * Runs one sweep of ended transient runs, if the process is privileged, and turns its result into
 * a warning for a refusal and one line for each uid swept.
 */
#include "InstallCore/src/UIProxy/HostUserSweep.h"

#include "Integration/core_log.h"
#include "platform/processlist/TransientSweep.h"
#include "platform/processlist/UserCredentials.h"

#include <string>

namespace InstallCore {

void SweepEndedHostUsers() {
    if (!platform::IsPrivileged()) return;
    const platform::TransientSweep sweep = platform::SweepEndedTransientRuns();
    if (!sweep.refusal.empty()) {
        CORE_LOG(4, L"Did not sweep the UI host users of ended runs: %hs", sweep.refusal.c_str());
    }
    // A refusal does not end the function: uids the sweep still lists are reported as well.
    for (const platform::SweptTransientUid& swept : sweep.uids) {
        std::string removed;
        // The separator goes before each item but the first: a and b give "a, b".
        for (const std::string& what : swept.removed) removed += (removed.empty() ? "" : ", ") + what;
        if (removed.empty()) removed = "nothing";
        // Widened because %lu reads an unsigned long from the variable arguments.
        const unsigned long uid = swept.uid;
        if (swept.problem.empty()) {
            CORE_LOG(6, L"Swept the UI host user of an ended run, transient uid %lu: removed %hs", uid, removed.c_str());
        } else {
            CORE_LOG(4, L"Swept the UI host user of an ended run, transient uid %lu: removed %hs; but %hs", uid,
                     removed.c_str(), swept.problem.c_str());
        }
    }
}

}  // namespace InstallCore
