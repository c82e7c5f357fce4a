#pragma once

#include "platform/core/UniqueFd.h"
#include "platform/process/Process.h"

#include <string>

namespace platform {

// Whether WebKit's web-process sandbox can start here. WebKit wraps each web process in bubblewrap and does not fall
// back when bubblewrap fails (the browser then fails as a whole), so a child process first runs bubblewrap with the
// namespaces WebKit asks for, with this process's own uid, capabilities and kernel settings. False with `reason`
// (bubblewrap or its bus proxy missing, or what bubblewrap said, such as a refused user namespace) when it cannot.
bool WebProcessSandboxAvailable(std::string& reason);

// The same question asked ahead: bubblewrap starts with the probe, and Available waits for its answer, so the caller
// does other set-up meanwhile. A probe left unanswered ends its child.
class WebProcessSandboxProbe {
public:
    WebProcessSandboxProbe();
    ~WebProcessSandboxProbe();
    WebProcessSandboxProbe(const WebProcessSandboxProbe&) = delete;
    WebProcessSandboxProbe& operator=(const WebProcessSandboxProbe&) = delete;

    // Waits for the answer once; later calls give the same.
    bool Available(std::string& reason);

private:
    Process probe_;
    UniqueFd errorRead_;
    bool answered_ = false;
    bool available_ = false;
    std::string reason_;
};

}  // namespace platform
