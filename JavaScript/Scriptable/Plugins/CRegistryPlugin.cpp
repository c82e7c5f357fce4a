#include "JavaScript/Scriptable/Plugins/CRegistryPlugin.h"

#include "Integration/core_log.h"
#include "JavaScript/JavaScriptHost/ArgumentSignature.h"
#include "JavaScript/Scriptable/Plugins/RegistryPath.h"
#include "core_tech/native_registry.h"
#include "platform/core/Win32Error.h"
#include "platform/registry/NtRegistry.h"
#include "platform/registry/RegistryChange.h"

#include "platform/text/AsciiText.h"

#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace Corvane::Script {

namespace {

using namespace core_tech::v1;

// This is the native name of the hive that Win32 calls HKEY_LOCAL_MACHINE. kSetupStateKey has no
// leading backslash because it is opened relative to this hive.
constexpr std::wstring_view kMachineHive = L"\\Registry\\Machine";
constexpr std::wstring_view kSetupStateKey = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Setup\\State";
constexpr const wchar_t* kImageStateName = L"ImageState";

// The Open methods ask for query rights only, so a script that wants to write values has to get
// its key through a Create method.
constexpr platform::REGSAM kOpenAccess = platform::KEY_QUERY_VALUE;
constexpr platform::REGSAM kCreateAccess = platform::KEY_ALL_ACCESS;

registry::key_options QueryOptions() {
    return registry::key_options{platform::KEY_QUERY_VALUE, 0, platform::OBJ_CASE_INSENSITIVE};
}

// Throws the library's error when the hive itself cannot be opened.
unique_key OpenMachineHive() {
    // There is no parent key here, so the path must be a full native one. Callers keep the
    // returned handle open while they use it as the parent of the state key.
    auto hive = registry::open_key(nullptr, QueryOptions(), kMachineHive.data(), kMachineHive.size());
    return std::move(hive.value());
}

// The lower-cased image state, or nullopt when it cannot be read.
std::optional<std::wstring> ReadImageState() {
    // A hive that cannot be opened throws, while a missing key, a missing value or a value that is
    // not text gives nullopt. Callers have to allow for both outcomes.
    const unique_key hive = OpenMachineHive();
    auto key = registry::open_key(hive.get(), QueryOptions(), kSetupStateKey.data(), kSetupStateKey.size());
    if (!key) return std::nullopt;
    auto value = registry::query_value(key.value().get(), kImageStateName, std::wstring_view(kImageStateName).size());
    if (!value) return std::nullopt;
    auto text = registry::value_as_string(value.value());
    if (!text) return std::nullopt;
    std::wstring lowered = std::move(text.value());
    // Scripts see the state in lower case, so IMAGE_STATE_COMPLETE is cached as
    // image_state_complete.
    platform::FoldAsciiInPlace(lowered);
    return lowered;
}

void SetBool(ScriptVariable& result, bool flag) {
    result.Clear();
    result.value.boolVal = flag;
    result.type = ScriptVariableType_Bool;
}

}  // namespace

// The array size is fixed here and in the header. A new script method needs an entry and a larger
// count in both places; too large a count would compile and leave blank bindings at the end.
const std::array<Binding<CRegistryPlugin>, 8> CRegistryPlugin::kBindings = {{
    {L"OpenReg", &CRegistryPlugin::OpenReg},
    {L"OpenReg32", &CRegistryPlugin::OpenReg32},
    {L"OpenReg64", &CRegistryPlugin::OpenReg64},
    {L"CreateReg", &CRegistryPlugin::CreateReg},
    {L"CreateReg32", &CRegistryPlugin::CreateReg32},
    {L"CreateReg64", &CRegistryPlugin::CreateReg64},
    {L"QueryValue", &CRegistryPlugin::QueryValue},
    {L"SetValue", &CRegistryPlugin::SetValue},
}};

// A caller may pass in key objects to share them with the plug-in; a null pointer is replaced by a
// new, unopened key. The image state is set up last, when the members its callback uses already
// exist.
CRegistryPlugin::CRegistryPlugin(IScriptEnvironmentFactory& factory,
                                 std::shared_ptr<CoreTech_mini::CRegKey> plainKey,
                                 std::shared_ptr<CoreTech_mini::CObfuscatedRegKey> obfuscatedKey)
    : PluginObject(std::make_shared<SharedContext>(factory), std::span<const Binding<CRegistryPlugin>>(kBindings)),
      plainKey_(plainKey ? std::move(plainKey) : std::make_shared<CoreTech_mini::CRegKey>()),
      obfuscatedKey_(obfuscatedKey ? std::move(obfuscatedKey) : std::make_shared<CoreTech_mini::CObfuscatedRegKey>()) {
    SetUpImageState();
}

// The callback holds a bare this pointer and uses stateMutex_ and imageState_, so the subscription
// has to end while those members are still alive.
CRegistryPlugin::~CRegistryPlugin() {
    // A callback that is running finishes before the subscription ends; none starts afterwards.
    subscription_ = {};
    // The monitor goes only after the subscription that was made from it.
    monitor_.reset();
}

std::shared_ptr<CoreTech_mini::CRegKey> CRegistryPlugin::GetRegKey(bool obfuscated) {
    if (obfuscated) return obfuscatedKey_;
    return plainKey_;
}

// Every failure in here is logged and leaves the plug-in usable. If the first read fails,
// imageState_ stays empty and no monitor is made; if a later step fails, the state read first is
// served for the life of the object.
void CRegistryPlugin::SetUpImageState() {
    std::optional<std::wstring> state = ReadImageState();
    if (!state) {
        CORE_LOG(4, L"[regplugin] failed to read image state key");
        return;
    }
    {
        std::scoped_lock lock(stateMutex_);
        imageState_ = std::move(*state);
    }
    const unique_key hive = OpenMachineHive();
    auto key = registry::open_key(hive.get(), QueryOptions(), kSetupStateKey.data(), kSetupStateKey.size());
    if (!key) {
        CORE_LOG(4, L"[regplugin] failed to open image state key");
        return;
    }
    monitor_ = registry::make_change_monitor();
    if (!monitor_) {
        CORE_LOG(4, L"[regplugin] failed to create reg change monitor");
        return;
    }
    auto subscribed = monitor_->subscribe(key.value().get(), L"", 0, platform::REG_NOTIFY_CHANGE_LAST_SET, false, 0,
                                          [this](int, const std::error_code&) { return OnImageStateChanged(); });
    if (!subscribed) {
        CORE_LOG(4, L"[regplugin] failed to register notify key change");
        return;
    }
    subscription_ = std::move(subscribed.value());
}

// Returns whether the cached state was refreshed. When the read fails the earlier text stays in
// place, so scripts go on getting the last known state.
bool CRegistryPlugin::OnImageStateChanged() {
    try {
        std::optional<std::wstring> state = ReadImageState();
        if (!state) return false;
        // The lock is taken after the registry has been read, so a script that asks for the state
        // waits for a move of a string and not for registry access.
        std::scoped_lock lock(stateMutex_);
        imageState_ = std::move(*state);
        return true;
    } catch (...) {
        // ReadImageState throws when the hive cannot be opened; the exception stops here and does
        // not reach the monitor that made the call.
        CORE_LOG(4, L"[regplugin] notify_key_change callback exception");
        return false;
    }
}

// Serves all six Open and Create methods, which differ only in the create flag and the access
// bits. A path that does not parse gives the script false, not an exception.
void CRegistryPlugin::OpenOrCreate(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv, bool create,
                                   platform::REGSAM access) {
    const std::wstring path = GetStringArgument(argc, argv);
    const std::optional<RegistryPath> parsed = ParseRegistryPath(path);
    if (!parsed) {
        SetBool(result, false);
        return;
    }
    // The pointer belongs to parsed, which must stay alive until both key calls are done.
    const wchar_t* subKey = parsed->subKey.c_str();
    platform::LSTATUS plain = 0;
    platform::LSTATUS obfuscated = 0;
    if (create) {
        plain = plainKey_->Create(parsed->root, subKey, nullptr, 0, access, nullptr, nullptr);
        obfuscated = obfuscatedKey_->Create(parsed->root, subKey, nullptr, 0, access, nullptr, nullptr);
    } else {
        plain = plainKey_->Open(parsed->root, subKey, access);
        obfuscated = obfuscatedKey_->Open(parsed->root, subKey, access);
    }
    // Both objects must have the key, because a later QueryValue or SetValue may choose either
    // one. The status codes themselves are not passed on to the script.
    SetBool(result, plain == platform::ERROR_SUCCESS && obfuscated == platform::ERROR_SUCCESS);
}

void CRegistryPlugin::OpenReg(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv) {
    OpenOrCreate(result, argc, argv, false, kOpenAccess);
}
// On 64-bit Windows the 32KEY flag selects the 32-bit registry view, where HKLM\Software is
// redirected to WOW6432Node, and 64KEY selects the 64-bit view. The methods without a suffix set
// neither flag and get the default view of the process.
void CRegistryPlugin::OpenReg32(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv) {
    OpenOrCreate(result, argc, argv, false, kOpenAccess | platform::KEY_WOW64_32KEY);
}
void CRegistryPlugin::OpenReg64(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv) {
    OpenOrCreate(result, argc, argv, false, kOpenAccess | platform::KEY_WOW64_64KEY);
}
void CRegistryPlugin::CreateReg(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv) {
    OpenOrCreate(result, argc, argv, true, kCreateAccess);
}
void CRegistryPlugin::CreateReg32(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv) {
    OpenOrCreate(result, argc, argv, true, kCreateAccess | platform::KEY_WOW64_32KEY);
}
void CRegistryPlugin::CreateReg64(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv) {
    OpenOrCreate(result, argc, argv, true, kCreateAccess | platform::KEY_WOW64_64KEY);
}

// Returns a status instead of throwing and leaves it to QueryValue to turn a failure into an
// exception.
platform::LSTATUS CRegistryPlugin::ReadValue(const wchar_t* name, bool obfuscated, ScriptVariable& result) {
    result.Clear();
    // The name is matched exactly, so ImageState is answered from the cache whichever key is open
    // and whatever the flag says, while imagestate is looked up in the open key.
    if (name != nullptr && std::wstring_view(name) == kImageStateName) {
        std::scoped_lock lock(stateMutex_);
        SetStringResult(result, imageState_);
        return platform::ERROR_SUCCESS;
    }
    CoreTech_mini::CRegKey& key = *GetRegKey(obfuscated);
    platform::DWORD type = 0;
    platform::DWORD bytes = 0;
    // With no data buffer this asks only for the type and the size, which decide how the value is
    // read below.
    platform::LSTATUS status = key.QueryValue(name, &type, nullptr, &bytes);
    if (status != platform::ERROR_SUCCESS) return status;
    if (type == platform::REG_SZ || type == platform::REG_EXPAND_SZ || type == platform::REG_MULTI_SZ) {
        // The size is in bytes and a wchar_t takes two. For "abc" stored with its terminator, 8
        // bytes give chars = 4 and a buffer of 5; the call is told of 4, so the last element stays
        // null and ends the text.
        platform::DWORD chars = bytes / 2;
        std::vector<wchar_t> buffer(chars + 1, L'\0');
        status = key.QueryStringValue(name, buffer.data(), &chars);
        if (status != platform::ERROR_SUCCESS) return status;
        SetStringResult(result, std::wstring(buffer.data()));
        return platform::ERROR_SUCCESS;
    }
    if (type == platform::REG_DWORD) {
        platform::DWORD value = 0;
        status = key.QueryDWORDValue(name, value);
        if (status != platform::ERROR_SUCCESS) return status;
        // Script integers are signed, so a DWORD above 0x7FFFFFFF comes out negative: 0xFFFFFFFF
        // is read as -1.
        result.value.intVal = static_cast<std::int32_t>(value);
        result.type = ScriptVariableType_Int;
        return platform::ERROR_SUCCESS;
    }
    // Other types, such as REG_BINARY and REG_QWORD, end here, and the script sees an exception.
    return platform::ERROR_NOT_SUPPORTED;
}

void CRegistryPlugin::QueryValue(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv) {
    static constexpr std::uint32_t kTable[] = {kArgString, kArgOptional | kArgBool};
    const std::uint32_t matched = CheckArguments(kTable, argc, argv);
    // An omitted flag means the plain key. The count is tested first so that argv[1] is not read
    // when it was not passed.
    const bool obfuscated = matched > 1 && argv[1].value.boolVal;
    const wchar_t* name = argv[0].value.bstrVal != nullptr ? argv[0].value.bstrVal : L"";
    const platform::LSTATUS status = ReadValue(name, obfuscated, result);
    if (status != platform::ERROR_SUCCESS) {
        // The script gets either a value or an exception that carries the status, for example
        // "QueryValue returned - 2" when Windows cannot find the value.
        result.Clear();
        throw std::runtime_error("QueryValue returned - " + std::to_string(status));
    }
}

// Unlike QueryValue, a failed write is reported as false and not thrown. The script type decides
// what is stored: a string becomes REG_SZ, an integer or a boolean a DWORD, so true is stored as 1
// and reads back as the integer 1.
void CRegistryPlugin::SetValue(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv) {
    static constexpr std::uint32_t kTable[] = {kArgString, kArgAny, kArgOptional | kArgBool};
    const std::uint32_t matched = CheckArguments(kTable, argc, argv);
    const bool obfuscated = matched > 2 && argv[2].value.boolVal;
    const wchar_t* name = argv[0].value.bstrVal != nullptr ? argv[0].value.bstrVal : L"";
    CoreTech_mini::CRegKey& key = *GetRegKey(obfuscated);
    platform::LSTATUS status = platform::ERROR_INVALID_DATA;
    bool written = false;
    if (matched > 1) {
        const ScriptVariable& value = argv[1];
        switch (value.type) {
            case ScriptVariableType_String:
                status = value.value.bstrVal != nullptr ? key.SetStringValue(name, value.value.bstrVal, platform::REG_SZ)
                                                        : platform::ERROR_INVALID_DATA;
                written = true;
                break;
            case ScriptVariableType_Int:
                status = key.SetDWORDValue(name, static_cast<platform::DWORD>(value.value.intVal));
                written = true;
                break;
            case ScriptVariableType_Bool:
                status = key.SetDWORDValue(name, value.value.boolVal ? 1u : 0u);
                written = true;
                break;
            // Objects, empty values and other types are not written; written stays false and so
            // does the result.
            default: break;
        }
    }
    SetBool(result, written && status == platform::ERROR_SUCCESS);
}

}  // namespace Corvane::Script
