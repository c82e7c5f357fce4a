/*
 * Keeps one process-wide pointer to the current DataModel behind a mutex. The getter hands out
 * shared ownership, so a caller can go on using a model that has since been replaced.
 */
#include "InstallCore/src/InstallEngine/InternalCommandFactory.h"

#include <mutex>

namespace InstallCore::InternalCommandFactory {
namespace {

struct Holder {
    std::mutex lock;
    std::shared_ptr<DataModel> model;
};

Holder& TheHolder() {
    static Holder holder;
    return holder;
}

}  // namespace

void SetDataModel(std::shared_ptr<DataModel> model) noexcept {
    Holder& holder = TheHolder();
    std::scoped_lock guard(holder.lock);
    holder.model = std::move(model);
}

std::shared_ptr<DataModel> GetDataModel() noexcept {
    Holder& holder = TheHolder();
    std::scoped_lock guard(holder.lock);
    return holder.model;
}

}  // namespace InstallCore::InternalCommandFactory
