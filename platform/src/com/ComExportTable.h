#pragma once

#include "platform/com/ComPtr.h"
#include "platform/com/ICommunicator.h"
#include "platform/com/IPropertyBag.h"

#include <memory>
#include <mutex>

namespace platform {

// The object one connection offers its peer. CoDisconnectObject empties every slot that holds the object, so
// calls arriving later are refused.
class ComExportSlot {
public:
    void Set(ICommunicator* communicator);
    void Clear();
    ComPtr<ICommunicator> Communicator();
    ComPtr<IPropertyBag> PropertyBag();
    bool Holds(IUnknown* identity);

private:
    std::mutex mutex_;
    ComPtr<IUnknown> identity_;
    ComPtr<ICommunicator> communicator_;
    ComPtr<IPropertyBag> propertyBag_;
};

// Every slot of the process, for CoDisconnectObject.
void RegisterExportSlot(const std::shared_ptr<ComExportSlot>& slot);
// Empties the slots that hold the object; how many did.
int DisconnectExportedObject(IUnknown* object);

}  // namespace platform
