#pragma once

#include <functional>

namespace InstallCore {

// Runs `body` and keeps any exception from leaving the calling thread: a thrown exception is logged and gives false.
bool ExecuteSafely(const std::function<bool()>& body);

}  // namespace InstallCore
