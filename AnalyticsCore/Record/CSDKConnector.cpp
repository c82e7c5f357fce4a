/*
 * Chooses a transport for a record and sends the record through it. Connect tries the registered
 * transports in order of registration, then the defaults, and keeps the first that connects; Send
 * stamps the record and forwards it, and Disconnect lets the transport go. The lists are shared by
 * the whole process under one mutex, while current_ belongs to a single connector and has no lock.
 * Send before Connect returns false.
 */
#include "AnalyticsCore/Record/CSDKConnector.h"

#include "AnalyticsCore/Macros/CommonReplacements.h"
#include "AnalyticsCore/Record/CNullTransport.h"

#include <algorithm>
#include <mutex>

namespace Orlix::Analytics {
namespace {

struct TransportLists {
    // PickTransport holds this mutex while it calls into transports. Their Connect and Disconnect
    // must therefore not register or unregister anything, since std::mutex can't be locked twice
    // by one thread.
    std::mutex mutex;
    CSDKConnector::TransportList registered;
    CSDKConnector::TransportList defaults{std::make_shared<CNullTransport>()};
};

TransportLists& Lists() {
    static TransportLists lists;
    return lists;
}

}  // namespace

CSDKConnector::~CSDKConnector() = default;

bool CSDKConnector::RegisterTransport(std::shared_ptr<internal::ITransport> transport) {
    TransportLists& lists = Lists();
    std::scoped_lock lock(lists.mutex);
    // Compares pointers, not names, so two separate transports with the same name are both kept.
    if (std::find(lists.registered.begin(), lists.registered.end(), transport) == lists.registered.end()) {
        lists.registered.push_back(std::move(transport));
    }
    return true;
}

bool CSDKConnector::UnregisterTransport(const std::shared_ptr<internal::ITransport>& transport) {
    TransportLists& lists = Lists();
    std::scoped_lock lock(lists.mutex);
    const auto found = std::find(lists.registered.begin(), lists.registered.end(), transport);
    if (found == lists.registered.end()) return false;
    // Drops only the list's reference. A connector that already picked the transport shares
    // ownership and can still send through it.
    lists.registered.erase(found);
    return true;
}

std::shared_ptr<internal::ITransport> CSDKConnector::FindConnectableTransport(const TransportList& transports) {
    for (const auto& transport : transports) {
        if (!transport) continue;
        if (transport->Connect()) return transport;
        // Disconnect also follows a failed Connect, so a transport has to accept it in that state.
        transport->Disconnect();
    }
    return nullptr;
}

std::shared_ptr<internal::ITransport> CSDKConnector::PickTransport() {
    TransportLists& lists = Lists();
    std::scoped_lock lock(lists.mutex);
    if (auto transport = FindConnectableTransport(lists.registered)) return transport;
    if (auto transport = FindConnectableTransport(lists.defaults)) return transport;
    // Keeps the result non-null when neither list yields a transport.
    return std::make_shared<CNullTransport>();
}

bool CSDKConnector::Connect() {
    current_.reset();
    current_ = PickTransport();
    return current_ != nullptr;
}

// Backslashes in the program path are doubled, so C:\App\a.exe is stored as C:\\App\\a.exe. The
// null transport is stamped as "NULL-Pattern v1". Both stamps overwrite earlier values without a
// warning.
void CSDKConnector::StampRecord(Record& record, internal::ITransport& transport) {
    std::wstring caller = L"$(App.Path)";
    AnalyticsCore::CommonReplacements().Replace(caller);
    std::wstring doubled;
    for (wchar_t c : caller) {
        doubled += c;
        if (c == L'\\') doubled += c;
    }
    record[L"__caller.name"] = doubled;
    record[L"__transport.name"] = transport.GetName() + L" v" + std::to_wstring(transport.GetVersion());
}

bool CSDKConnector::Send(Record& record) {
    if (!current_) return false;
    StampRecord(record, *current_);
    return current_->Send(record);
}

void CSDKConnector::Disconnect() {
    if (current_) current_->Disconnect();
    current_.reset();
}

}  // namespace Orlix::Analytics
