/*
 * Keeps a process-wide list of weak references to slots, so that one call can empty the slots
 * holding a given COM object. Set stores the object with its IUnknown identity, and
 * DisconnectExportedObject resolves the same identity from its argument and compares the two.
 * tableMutex guards the list and each slot's own mutex guards its pointers; where both are needed,
 * the table's is taken first.
 */
#include "ComExportTable.h"

#include <algorithm>
#include <vector>

namespace platform {
namespace {

std::mutex tableMutex;
std::vector<std::weak_ptr<ComExportSlot>>& Slots() {
    static std::vector<std::weak_ptr<ComExportSlot>> slots;
    return slots;
}

// COM gives one IUnknown pointer per object whichever interface is asked, so these pointers can be
// compared where interface pointers cannot. A null object or a failed query gives an empty result.
ComPtr<IUnknown> IdentityOf(IUnknown* object) {
    ComPtr<IUnknown> identity;
    if (object != nullptr) object->QueryInterface(IID_IUnknown, identity.PutVoid());
    return identity;
}

}  // namespace

void ComExportSlot::Set(ICommunicator* communicator) {
    ComPtr<IUnknown> identity = IdentityOf(communicator);
    ComPtr<IPropertyBag> bag;
    if (communicator != nullptr) communicator->QueryInterface(IID_IPropertyBag, bag.PutVoid());
    std::scoped_lock lock(mutex_);
    identity_ = std::move(identity);
    communicator_ = ComPtr<ICommunicator>::Share(communicator);
    propertyBag_ = std::move(bag);
}

void ComExportSlot::Clear() {
    ComPtr<IUnknown> identity;
    ComPtr<ICommunicator> communicator;
    ComPtr<IPropertyBag> bag;
    {
        std::scoped_lock lock(mutex_);
        identity = std::move(identity_);
        communicator = std::move(communicator_);
        bag = std::move(propertyBag_);
    }
    // The references go outside the lock: a last Release may run arbitrary code.
}

ComPtr<ICommunicator> ComExportSlot::Communicator() {
    std::scoped_lock lock(mutex_);
    return communicator_;
}

ComPtr<IPropertyBag> ComExportSlot::PropertyBag() {
    std::scoped_lock lock(mutex_);
    return propertyBag_;
}

bool ComExportSlot::Holds(IUnknown* identity) {
    std::scoped_lock lock(mutex_);
    return identity != nullptr && identity_.Get() == identity;
}

void RegisterExportSlot(const std::shared_ptr<ComExportSlot>& slot) {
    std::scoped_lock lock(tableMutex);
    auto& slots = Slots();
    // Slots are held weakly and nothing else removes dead entries, so each registration sweeps
    // them out.
    std::erase_if(slots, [](const auto& weak) { return weak.expired(); });
    slots.push_back(slot);
}

int DisconnectExportedObject(IUnknown* object) {
    ComPtr<IUnknown> identity = IdentityOf(object);
    if (!identity) return 0;
    // Strong references keep the slots alive once the table lock is gone. Clear must wait until
    // then, because a Release it triggers could come back to the non-recursive tableMutex.
    std::vector<std::shared_ptr<ComExportSlot>> holders;
    {
        std::scoped_lock lock(tableMutex);
        for (const auto& weak : Slots()) {
            if (auto slot = weak.lock(); slot && slot->Holds(identity.Get())) holders.push_back(slot);
        }
    }
    for (const auto& slot : holders) slot->Clear();
    return static_cast<int>(holders.size());
}

}  // namespace platform
