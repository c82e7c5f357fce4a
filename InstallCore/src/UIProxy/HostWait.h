#pragma once

#include "platform/process/Process.h"
#include "platform/process/TerminationSignals.h"

namespace InstallCore {

// Waits for the UI host's end. When the installer is told to stop meanwhile (SIGTERM, Ctrl-C), that is logged once
// and the host is ended (asked first, then killed past a bound), so the run cleans up after it as after any end.
platform::ProcessWaitResult WaitForHost(platform::Process& host, platform::TerminationWatch& termination);

}  // namespace InstallCore
