/*
 * Keeps one process-wide validator behind a mutex, so installing and reading it may happen on
 * different threads.
 */
#include "XmlUpdater/Engine/FileValidatorSlot.h"

#include <mutex>

namespace XMLUpdater::v3 {
namespace {

struct Slot {
    std::mutex mutex;
    std::shared_ptr<IFileValidator> validator;
};

Slot& TheSlot() {
    static Slot slot;
    return slot;
}

}  // namespace

void InstallFileValidator(std::shared_ptr<IFileValidator> validator) noexcept {
    Slot& slot = TheSlot();
    std::scoped_lock lock(slot.mutex);
    slot.validator = std::move(validator);
}

std::shared_ptr<IFileValidator> InstalledFileValidator() noexcept {
    Slot& slot = TheSlot();
    std::scoped_lock lock(slot.mutex);
    // Returns a shared copy, which keeps the validator alive for its caller even when another one
    // is installed meanwhile.
    return slot.validator;
}

}  // namespace XMLUpdater::v3
