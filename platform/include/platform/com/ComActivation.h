#pragma once

#include "platform/com/IUnknown.h"
#include "platform/core/Win32Error.h"

#include <cstdint>
#include <functional>
#include <string>

// Creating objects by class id. A class registered in this process is made by its factory; any other class is a
// local server: the REG_SZ value "LocalSocket" of HKLM\SOFTWARE\Classes\CLSID\{class id} (64-bit view) names its
// socket in the machine's COM runtime folder <root>/run/qdx/com (root-owned, not writable by others), and the
// object is a proxy over a connection to it. Only servers running as root are talked to.
namespace platform {

inline constexpr std::uint32_t CLSCTX_INPROC_SERVER = 0x1;
inline constexpr std::uint32_t CLSCTX_INPROC_HANDLER = 0x2;
inline constexpr std::uint32_t CLSCTX_LOCAL_SERVER = 0x4;
inline constexpr std::uint32_t CLSCTX_REMOTE_SERVER = 0x10;
inline constexpr std::uint32_t CLSCTX_ALL = 0x17;
inline constexpr HRESULT CO_E_BADPATH = MakeHResult(0x80080004u);

// The folder's name below the machine runtime folder, and the registry value naming a server's socket.
inline constexpr const char* kComRuntimeFolderName = "com";
inline constexpr const wchar_t* kLocalSocketValueName = L"LocalSocket";

// Makes an object of a class registered in this process, answering the interface asked for.
using ComClassFactory = std::function<HRESULT(REFIID iid, void** object)>;

// Keeps an in-process class registered while it lives.
class ComClassRegistration {
public:
    ComClassRegistration() = default;
    explicit ComClassRegistration(const CLSID& clsid) : clsid_(clsid), registered_(true) {}
    ComClassRegistration(ComClassRegistration&& other) noexcept;
    ComClassRegistration& operator=(ComClassRegistration&& other) noexcept;
    ComClassRegistration(const ComClassRegistration&) = delete;
    ComClassRegistration& operator=(const ComClassRegistration&) = delete;
    ~ComClassRegistration();

private:
    CLSID clsid_{};
    bool registered_ = false;
};

[[nodiscard]] ComClassRegistration RegisterComClass(const CLSID& clsid, ComClassFactory factory);

// REGDB_E_CLASSNOTREG without a registration, CO_E_BADPATH for a socket name that is not one plain name,
// CO_E_SERVER_EXEC_FAILURE when nobody listens, E_ACCESSDENIED when the server does not run as root (nothing is
// sent to it then), CLASS_E_NOAGGREGATION with an outer object.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, std::uint32_t context, REFIID iid, void** object);

// Ends the connections through which peers reach the object: calls still arriving are refused.
HRESULT CoDisconnectObject(IUnknown* object, std::uint32_t reserved) noexcept;

// Writes the class's "LocalSocket" value (creating its key), as an installer registering a server does.
LSTATUS RegisterLocalServerClass(const CLSID& clsid, const std::wstring& socketName);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case, as class keys are named.
std::wstring GuidToRegistryText(const GUID& guid);

}  // namespace platform
