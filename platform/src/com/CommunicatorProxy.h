#pragma once

#include "platform/com/ComChannel.h"
#include "platform/com/ICommunicator.h"
#include "platform/com/IPropertyBag.h"

#include <atomic>
#include <memory>

namespace platform {

// The service's view of a client's communicator: calls travel back over the client's connection.
class CommunicatorProxy final : public ICommunicator, public IPropertyBag {
public:
    // Starts with one reference.
    static CommunicatorProxy* Create(std::weak_ptr<ComChannel> channel);

    HRESULT QueryInterface(REFIID iid, void** object) override;
    std::uint32_t AddRef() override;
    std::uint32_t Release() override;
    HRESULT send_message(BSTR type, BSTR data, std::int32_t* result) override;
    HRESULT Read(const wchar_t* name, VARIANT* value, IErrorLog* errorLog) override;
    HRESULT Write(const wchar_t* name, VARIANT* value) override;

private:
    explicit CommunicatorProxy(std::weak_ptr<ComChannel> channel) : channel_(std::move(channel)) {}
    ~CommunicatorProxy() = default;

    std::atomic<std::uint32_t> references_{1};
    std::weak_ptr<ComChannel> channel_;
};

}  // namespace platform
