/*
 * Holds one shared factory behind a mutex, so registration and lookup may come from different
 * threads.
 */
#include "InstallCore/src/Telemetry/AnalyticsEngineFactory.h"

#include <mutex>

namespace InstallCore {
namespace {

struct Registration {
    std::mutex mutex;
    std::shared_ptr<AnalyticsEngineFactory> factory;
};

Registration& TheRegistration() {
    // Built on first use, so a Register call during another file's static initialisation already
    // finds it.
    static Registration registration;
    return registration;
}

}  // namespace

void AnalyticsEngineFactory::Register(std::shared_ptr<AnalyticsEngineFactory> factory) {
    Registration& registration = TheRegistration();
    std::scoped_lock lock(registration.mutex);
    registration.factory = std::move(factory);
}

std::shared_ptr<AnalyticsEngineFactory> AnalyticsEngineFactory::Registered() {
    Registration& registration = TheRegistration();
    std::scoped_lock lock(registration.mutex);
    // The copy is made under the lock and shares ownership with the registration.
    return registration.factory;
}

}  // namespace InstallCore
