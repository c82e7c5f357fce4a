#pragma once

namespace InstallCore {

// Root, at the start of a run: removes what runs killed before their end left of the UI host's transient users
// (platform/processlist/TransientSweep.h), so that no uid stays out of use; logs each uid swept once.
void SweepEndedHostUsers();

}  // namespace InstallCore
