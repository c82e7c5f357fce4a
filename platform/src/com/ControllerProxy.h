#pragma once

#include "ComExportTable.h"

#include "platform/com/ComChannel.h"
#include "platform/com/IComConnection.h"
#include "platform/com/IController.h"
#include "platform/com/IControllerUnits.h"
#include "platform/core/UniqueFd.h"

#include <atomic>
#include <memory>

namespace platform {

// The client's view of a settings service behind a connection; the communicator it registers is offered to the
// service over the same connection.
class ControllerProxy final : public IController, public IComConnection, public IControllerUnits {
public:
    // Takes a connected socket whose peer was checked; the object starts with one reference.
    static ControllerProxy* Create(UniqueFd socket);

    HRESULT QueryInterface(REFIID iid, void** object) override;
    std::uint32_t AddRef() override;
    std::uint32_t Release() override;
    HRESULT register_communicator(ICommunicator* communicator, std::uint32_t flags, std::uint32_t* cookie) override;
    HRESULT unregister_communicator(std::uint32_t cookie) override;
    HRESULT invoke_rpc(BSTR type, VARIANT data, VARIANT header, VARIANT* result) override;
    HRESULT InvokeRpcUnits(BSTR type, VARIANT data, VARIANT header, RpcAnswer& answer) override;
    void ShutdownConnection() noexcept override;

private:
    // Sends the call; the reply's values on success.
    HRESULT CallInvokeRpc(BSTR type, VARIANT data, VARIANT header, ComReply& reply);
    explicit ControllerProxy(UniqueFd socket);
    ~ControllerProxy();

    std::atomic<std::uint32_t> references_{1};
    std::shared_ptr<ComExportSlot> exported_;
    std::unique_ptr<ComChannel> channel_;
};

}  // namespace platform
