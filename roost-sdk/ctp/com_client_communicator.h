/*
 * Declares one reference-counted object with three COM faces that forwards to a com_connection it
 * does not own. References decide when it is freed, stop when it ceases to deliver messages.
 */
#pragma once

#include "platform/com/ICommunicator.h"
#include "platform/com/IMultiQI.h"
#include "platform/com/IPropertyBag.h"

#include <atomic>
#include <shared_mutex>

namespace ctp::detail {

class com_connection;

// Read compares names exactly, including case, and refuses others with E_INVALIDARG.
inline constexpr const wchar_t* property_uid = L"framework.client.property.uid";
inline constexpr const wchar_t* property_name = L"framework.client.property.name";

// The callback object handed to the service. It may outlive its registration: once stopped it ignores calls.
class com_client_communicator final : public platform::ICommunicator,
                                      public platform::IPropertyBag,
                                      public platform::IMultiQI {
public:
    // Starts with one reference.
    static com_client_communicator* create(com_connection& owner);

    platform::HRESULT QueryInterface(platform::REFIID iid, void** object) override;
    std::uint32_t AddRef() override;
    std::uint32_t Release() override;
    platform::HRESULT send_message(platform::BSTR type, platform::BSTR data, std::int32_t* result) override;
    platform::HRESULT Read(const wchar_t* name, platform::VARIANT* value, platform::IErrorLog* log) override;
    platform::HRESULT Write(const wchar_t* name, platform::VARIANT* value) override;
    platform::HRESULT QueryMultipleInterfaces(std::uint32_t count, platform::MULTI_QI* entries) override;

    void stop();

private:
    explicit com_client_communicator(com_connection& owner) : owner_(owner) {}
    // Private, so the object cannot live on the stack or be deleted from outside; Release does it.
    ~com_client_communicator() = default;

    // The initial 1 belongs to the caller of create.
    std::atomic<std::uint32_t> references_{1};
    com_connection& owner_;
    std::shared_mutex mutex_;
    // Guarded by mutex_ and never set back to false.
    bool stopped_ = false;
};

}  // namespace ctp::detail
