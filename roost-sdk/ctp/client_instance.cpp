/*
 * Sets up the process's client and publishes it through two atomics that the free functions read.
 * Construction runs in a fixed order: the uid first, then COM, then the client, and last the
 * pointer that current_client returns. Destruction withdraws the pointer before it destroys the
 * client and leaves COM at the end.
 */
#include "roost-sdk/ctp/client_instance.h"

#include "roost-sdk/ctp/external_client_impl.h"

#include "Integration/core_log.h"
#include "core_tech/com_initializer.h"
#include "core_tech/error_category.h"
#include "core_tech/error_report.h"
#include "core_tech/time_identity.h"
#include "platform/com/ComSecurity.h"
#include "platform/core/Thread.h"
#include "platform/native/ComApartment.h"

#include <optional>

namespace ctp {
namespace {

std::atomic<v1::external_client*> current{nullptr};
std::atomic<std::uint64_t> uid{0};

class client_instance_impl final : public v1::client_instance {
public:
    explicit client_instance_impl(std::unique_ptr<v1::external_client> client) {
        // Keeps the low 24 bits of the time and moves them to the top of the 64: 0x123456789A is
        // masked to 0x56789A and becomes 0x56789A0000000000.
        uid.store((core_tech::v1::interrupt_time_now(core_tech::v1::interrupt_time_precise |
                                                     core_tech::v1::interrupt_time_unbiased) &
                   0xFFFFFFull)
                  << 40);
        com_result_ = detail::init_com();
        com_thread_ = platform::GetCurrentThreadId();
        // The standard client takes the uid as an argument, so uid must already be stored here.
        client_ = client ? std::move(client) : std::make_unique<external_client_impl>(uid.load());
        current.exchange(client_.get());
    }
    ~client_instance_impl() override {
        CORE_LOG(6, L"[framework] tearing down client instance");
        current.exchange(nullptr);
        // Reset by hand because members are destroyed only after this body, which would be after
        // CoUninitialize.
        client_.reset();
        // S_FALSE also counts as a successful CoInitializeEx and needs its own CoUninitialize,
        // while RPC_E_CHANGED_MODE does not. The call must come from the thread that initialised
        // COM.
        if ((com_result_ == platform::S_OK || com_result_ == platform::S_FALSE) &&
            platform::GetCurrentThreadId() == com_thread_) {
            platform::CoUninitialize();
        }
    }

private:
    std::int32_t com_result_ = platform::E_FAIL;
    std::uint32_t com_thread_ = 0;
    std::unique_ptr<v1::external_client> client_;
};

}  // namespace

namespace detail {

std::int32_t init_com() {
    CORE_LOG(6, L"[framework] initializing COM");
    const platform::HRESULT hr = platform::CoInitializeEx(nullptr, platform::COINIT_DISABLE_OLE1DDE);
    // RPC_E_CHANGED_MODE means the thread already belongs to another kind of apartment; COM is
    // usable there, so it is let through.
    if (hr != platform::S_OK && hr != platform::S_FALSE && hr != platform::RPC_E_CHANGED_MODE) {
        throw std::system_error(core_tech::v1::make_win32_error(static_cast<std::uint32_t>(hr)),
                                "failed to initialize COM");
    }
    // The process-wide COM options have no counterpart here: calls never cross an exception boundary.
    const platform::HRESULT security = platform::CoInitializeSecurity(
        nullptr, -1, nullptr, nullptr, platform::RPC_C_AUTHN_LEVEL_DEFAULT, platform::RPC_C_IMP_LEVEL_IMPERSONATE,
        nullptr, platform::EOAC_NONE, nullptr);
    if (platform::Failed(security)) {
        core_tech::v1::make_error(core_tech::v1::make_win32_error(static_cast<std::uint32_t>(security)),
                                  core_tech::v1::error_location("framework_external_client_impl", 1859,
                                                                L"framework", 3, 6),
                                  L"CoInitializeSecurity failed");
    }
    // Only the apartment result is returned, since the destructor decides from it whether to
    // uninitialise.
    return hr;
}

}  // namespace detail

std::unique_ptr<v1::client_instance> initialize_client(std::unique_ptr<v1::external_client> client) {
    return std::make_unique<client_instance_impl>(std::move(client));
}

// The pointer carries no ownership and is valid only while the instance lives.
v1::external_client* current_client() noexcept { return current.load(); }

// Reads 0 before the first instance and keeps its last value after teardown.
std::uint64_t client_uid() noexcept { return uid.load(); }

}  // namespace ctp
