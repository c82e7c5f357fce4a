#pragma once

#include <optional>
#include <string>

// The process environment, read and changed under one lock. The C library's getenv is not safe against a
// concurrent setenv, and platform threads (the trace watcher among them) read the environment at any time, so
// every read and change in the system goes through here.
namespace platform {

std::optional<std::string> ReadEnvironmentVariable(const char* name);
// An empty optional removes the variable. False when the name is invalid or the change failed.
bool WriteEnvironmentVariable(const char* name, const std::optional<std::string>& value);

}  // namespace platform
