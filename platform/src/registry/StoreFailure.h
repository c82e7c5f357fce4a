#pragma once

#include "RegistryStatus.h"

#include <stdexcept>
#include <string>

namespace platform::registry {

// Thrown inside the store when the database fails; the store's entry points turn it into their status.
class StoreFailure : public std::runtime_error {
public:
    StoreFailure(RegistryStatus status, const std::string& what) : std::runtime_error(what), status_(status) {}
    RegistryStatus Status() const noexcept { return status_; }

private:
    RegistryStatus status_;
};

}  // namespace platform::registry
