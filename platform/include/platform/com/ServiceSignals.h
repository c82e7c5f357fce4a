#pragma once

// How a long-running service of ours waits to be told to stop.
namespace platform {

// Keeps SIGTERM and SIGINT from interrupting any thread; call before the first thread starts, so every thread
// inherits the mask.
void BlockTerminationSignals() noexcept;
// Waits until SIGTERM or SIGINT arrives; returns its number.
int WaitForTerminationSignal() noexcept;

}  // namespace platform
