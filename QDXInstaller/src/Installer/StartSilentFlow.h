#pragma once

namespace Installer {

class WebViewAppController;

// Makes a flow without a presenter (the controller makes it the current flow) and runs the silent installation
// on the calling thread. False when no silent flow comes back.
bool StartSilentFlow(WebViewAppController& controller, bool console);

}  // namespace Installer
