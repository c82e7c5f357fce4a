#pragma once

#include <string>

namespace platform {

// Whether WebKit's web-process sandbox can start here. WebKit wraps each web process in bubblewrap and does not fall
// back when bubblewrap fails (the browser then fails as a whole), so a child process first runs bubblewrap with the
// namespaces WebKit asks for, with this process's own uid, capabilities and kernel settings. False with `reason`
// (bubblewrap or its bus proxy missing, or what bubblewrap said, such as a refused user namespace) when it cannot.
bool WebProcessSandboxAvailable(std::string& reason);

}  // namespace platform
