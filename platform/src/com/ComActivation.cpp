/*
 * Creates COM objects by class id, inside the process or through a local server. For an in-process
 * context CoCreateInstance tries the WMI locator, then the factories that RegisterComClass put in
 * a table guarded by classMutex. If none of them serves the class and the context allows a local
 * server, it reads the socket name that RegisterLocalServerClass stores in the registry, connects,
 * and asks a ControllerProxy for the interface. A factory's entry lasts as long as the
 * ComClassRegistration that owns it.
 */
#include "platform/com/ComActivation.h"

#include "ComExportTable.h"
#include "ControllerProxy.h"

#include "platform/com/LocalSocket.h"
#include "platform/filesystem/CheckedFolder.h"
#include "platform/registry/Registry.h"
#include "platform/runtime/RuntimeFolder.h"
#include "platform/text/TextEncoding.h"
#include "platform/wmi/Wbem.h"

#include <cstring>
#include <cwchar>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace platform {
namespace {

// The map needs only a consistent order, so comparing raw bytes is enough; the order has no other
// meaning.
struct ClsidLess {
    bool operator()(const CLSID& a, const CLSID& b) const noexcept {
        return std::memcmp(&a, &b, sizeof(CLSID)) < 0;
    }
};

std::mutex classMutex;
// Built on first use, so a registration made during static initialisation finds a constructed map.
// Callers hold classMutex.
std::map<CLSID, ComClassFactory, ClsidLess>& Classes() {
    static std::map<CLSID, ComClassFactory, ClsidLess> classes;
    return classes;
}

// The server's socket name, or nullopt when the class has no registration.
std::optional<std::wstring> LocalSocketName(const CLSID& clsid) {
    const std::wstring keyName = L"SOFTWARE\\Classes\\CLSID\\" + GuidToRegistryText(clsid);
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, keyName.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    DWORD type = 0;
    DWORD size = 0;
    std::optional<std::wstring> name;
    if (RegQueryValueEx(key, kLocalSocketValueName, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        type == REG_SZ) {
        std::vector<std::uint8_t> data(size);
        if (RegQueryValueEx(key, kLocalSocketValueName, nullptr, &type, data.data(), &size) == ERROR_SUCCESS) {
            // The stored text ends in a NUL, which has to go: ConnectLocalServer refuses a name
            // that contains one.
            std::wstring text = Utf16LeBytesToWide(data.data(), size);
            while (!text.empty() && text.back() == L'\0') text.pop_back();
            name = std::move(text);
        }
    }
    RegCloseKey(key);
    return name;
}

HRESULT ConnectLocalServer(const std::wstring& socketName, REFIID iid, void** object) {
    const std::string name = WideToUtf8(socketName);
    if (!IsPlainName(name) || socketName.find(L'\0') != std::wstring::npos) return CO_E_BADPATH;
    std::error_code error;
    UniqueFd runtime = OpenMachineRuntimeFolder(error);
    if (!runtime) return CO_E_SERVER_EXEC_FAILURE;
    CheckedFolderOptions options;
    // A client must not create the server's folder; without it the connection attempt ends in
    // CO_E_SERVER_EXEC_FAILURE.
    options.createMissing = false;
    UniqueFd folder = OpenCheckedSubfolder(runtime.Get(), kComRuntimeFolderName, options, error);
    if (!folder) return CO_E_SERVER_EXEC_FAILURE;
    UniqueFd socket = ConnectLocalStream(folder.Get(), name, error);
    if (!socket) return CO_E_SERVER_EXEC_FAILURE;
    // A server that does not run as root could be anybody's: it gets nothing from us.
    const std::optional<std::uint32_t> peer = LocalStreamPeerUid(socket.Get());
    if (!peer || *peer != 0) return E_ACCESSDENIED;
    // The proxy owns the socket from here on. The local reference is dropped on return, so the
    // object lives on only through the one QueryInterface hands to the caller.
    ComPtr<IController> proxy = ComPtr<IController>::Attach(ControllerProxy::Create(std::move(socket)));
    return proxy->QueryInterface(iid, object);
}

}  // namespace

// Clearing the source's flag leaves one owner, so destroying the moved-from object erases nothing.
ComClassRegistration::ComClassRegistration(ComClassRegistration&& other) noexcept
    : clsid_(other.clsid_), registered_(std::exchange(other.registered_, false)) {}

ComClassRegistration& ComClassRegistration::operator=(ComClassRegistration&& other) noexcept {
    if (this != &other) {
        // Takes over the registration held so far; its destructor removes that class from the
        // table at the end of this block.
        ComClassRegistration old(std::move(*this));
        clsid_ = other.clsid_;
        registered_ = std::exchange(other.registered_, false);
    }
    return *this;
}

ComClassRegistration::~ComClassRegistration() {
    if (!registered_) return;
    std::scoped_lock lock(classMutex);
    Classes().erase(clsid_);
}

ComClassRegistration RegisterComClass(const CLSID& clsid, ComClassFactory factory) {
    std::scoped_lock lock(classMutex);
    Classes()[clsid] = std::move(factory);
    return ComClassRegistration(clsid);
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, std::uint32_t context, REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    if ((context & (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)) != 0) {
        if (clsid == CLSID_WbemLocator) return CreateWbemLocator(iid, object);
        // The factory is copied under the lock but run after it is released. One that registers a
        // class or creates another registered object would otherwise deadlock on classMutex.
        ComClassFactory factory;
        {
            std::scoped_lock lock(classMutex);
            if (auto found = Classes().find(clsid); found != Classes().end()) factory = found->second;
        }
        // The factory's result is final: if it fails, no local server is tried.
        if (factory) return factory(iid, object);
    }
    // A context of CLSCTX_INPROC_SERVER alone stops here for an unknown class, before any registry
    // access.
    if ((context & CLSCTX_LOCAL_SERVER) == 0) return REGDB_E_CLASSNOTREG;
    const std::optional<std::wstring> socketName = LocalSocketName(clsid);
    if (!socketName) return REGDB_E_CLASSNOTREG;
    return ConnectLocalServer(*socketName, iid, object);
}

HRESULT CoDisconnectObject(IUnknown* object, std::uint32_t) noexcept {
    if (object == nullptr) return E_INVALIDARG;
    // The function is noexcept, so an escaping exception would end the process; it becomes a
    // result code instead.
    try {
        DisconnectExportedObject(object);
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

LSTATUS RegisterLocalServerClass(const CLSID& clsid, const std::wstring& socketName) {
    const std::wstring keyName = L"SOFTWARE\\Classes\\CLSID\\" + GuidToRegistryText(clsid);
    HKEY key = nullptr;
    LSTATUS status = RegCreateKeyEx(HKEY_LOCAL_MACHINE, keyName.c_str(), 0, nullptr, 0,
                                    KEY_READ | KEY_WRITE | KEY_WOW64_64KEY, nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) return status;
    std::vector<std::uint8_t> data = WideToUtf16LeBytes(socketName);
    // These two bytes are the UTF-16 terminator: "ab" is stored as 61 00 62 00 00 00, six bytes.
    data.push_back(0);
    data.push_back(0);
    status = RegSetValueEx(key, kLocalSocketValueName, 0, REG_SZ, data.data(), static_cast<DWORD>(data.size()));
    RegCloseKey(key);
    return status;
}

std::wstring GuidToRegistryText(const GUID& guid) {
    // The text takes 32 hex digits, 4 hyphens and 2 braces, 38 characters, plus the NUL: 39 of the
    // 40 places.
    wchar_t text[40];
    std::swprintf(text, 40, L"{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1, guid.Data2,
                  guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4],
                  guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return text;
}

}  // namespace platform
