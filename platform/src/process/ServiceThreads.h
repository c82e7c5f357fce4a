#pragma once

// The threads the platform starts for itself and keeps for the life of the process (the watch of other processes'
// trace sessions, the registry's change watcher, the reaper of children left running). Each service names here,
// once, the call that ends and joins its thread for good; EndServiceThreads (ExitCode.h) makes those calls, latest
// first, before the process's exit destroys what the threads use. A service that is never used names nothing, so
// a program links only the services it uses.
namespace platform::detail {

using ServiceThreadEnd = void (*)() noexcept;

// Records `end` for EndServiceThreads; at most a few services, each once (a call beyond the room is ignored, and its
// thread is then joined by its own static destructor as before).
void OnServiceThreadsEnd(ServiceThreadEnd end) noexcept;

}  // namespace platform::detail
