#include "InstallCore/src/UIProxy/HostWait.h"

#include "Integration/core_log.h"
#include "platform/process/SignalName.h"

#include <chrono>
#include <csignal>

namespace InstallCore {
namespace {

// How long a host told to stop may take to close its window before it is killed.
constexpr std::chrono::seconds kHostStopBound{5};

}  // namespace

platform::ProcessWaitResult WaitForHost(platform::Process& host, platform::TerminationWatch& termination) {
    const int signal = termination.WaitFor(host.PidFd());
    if (signal != 0) {
        CORE_LOG(4, L"The installer was ended by %hs while the UI host ran: the host (process %lu) is ended and the "
                    L"run winds up",
                 platform::SignalName(signal).c_str(), static_cast<unsigned long>(host.Id()));
        static_cast<void>(host.SendSignal(SIGTERM));
        if (host.Wait(kHostStopBound).status == platform::ProcessWaitStatus::Timeout) {
            static_cast<void>(host.Terminate());
        }
    }
    return host.Wait();
}

}  // namespace InstallCore
