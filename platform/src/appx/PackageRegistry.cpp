/*
 * Keeps the store's package records, per-user install states and provisioned bundles as keys below
 * one root in HKEY_LOCAL_MACHINE. The class holds no state: each operation builds a path, opens or
 * creates the key for the length of the call and moves values through typed helpers, which turn
 * UTF-8 strings into UTF-16LE registry data and back. Names from callers that become part of a
 * path go through IsKeyName first. The three branches are independent, so deleting a package
 * record leaves its user and provisioning entries for the caller to clear.
 */
#include "PackageRegistry.h"

#include "platform/registry/Registry.h"
#include "platform/text/TextEncoding.h"

#include <memory>

namespace platform::appx {
namespace {

constexpr const wchar_t* kRoot = L"SOFTWARE\\PackageStore";
// Added to the access mask when keys are opened or created, so that 32-bit and 64-bit processes
// reach the same keys.
constexpr REGSAM kView = KEY_WOW64_64KEY;

// Lets unique_ptr close the key on each return path of the functions below.
struct KeyClose {
    void operator()(RegistryKeyObject* key) const { RegCloseKey(key); }
};
using Key = std::unique_ptr<RegistryKeyObject, KeyClose>;

std::wstring PathOf(const std::string& below) { return std::wstring(kRoot) + L"\\" + Utf8ToWide(below); }

// A full name, family name or SID as one key name: anything that would reach another key is refused.
bool IsKeyName(const std::string& name) {
    // The size is counted in UTF-8 bytes, so a name with non-ASCII characters reaches the limit
    // with fewer than 255 characters.
    if (name.empty() || name.size() > 255) return false;
    // Unsigned, so that UTF-8 bytes from 0x80 up are not taken for negative values and refused as
    // control characters.
    for (unsigned char c : name) {
        if (c < 0x20 || c == '\\') return false;
    }
    return true;
}

// An empty result means failure, with the reason in `status`.
Key Open(const std::string& below, REGSAM access, LSTATUS& status) {
    HKEY key = nullptr;
    status = RegOpenKeyEx(HKEY_LOCAL_MACHINE, PathOf(below).c_str(), 0, access | kView, &key);
    return Key(status == ERROR_SUCCESS ? key : nullptr);
}

// Also opens a key that already exists, and then keeps the values it holds. Parent keys missing on
// the way are created too.
Key Create(const std::string& below, LSTATUS& status) {
    HKEY key = nullptr;
    status = RegCreateKeyEx(HKEY_LOCAL_MACHINE, PathOf(below).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS | kView, nullptr, &key, nullptr);
    return Key(status == ERROR_SUCCESS ? key : nullptr);
}

// The stored size includes the terminating null, as REG_SZ expects: "x64" becomes four UTF-16
// units, or 8 bytes.
LSTATUS SetText(HKEY key, const wchar_t* name, const std::string& value) {
    const std::vector<std::uint8_t> bytes = WideToUtf16LeBytes(Utf8ToWide(value) + std::wstring(1, L'\0'));
    return RegSetValueEx(key, name, 0, REG_SZ, bytes.data(), static_cast<DWORD>(bytes.size()));
}

// Each string ends with a null and one more null ends the list: {"a", "b"} becomes a, 0, b, 0, 0.
// An empty string must not be in the list, because GetList takes it for the end.
LSTATUS SetList(HKEY key, const wchar_t* name, const std::vector<std::string>& values) {
    std::wstring text;
    for (const std::string& value : values) text += Utf8ToWide(value) + std::wstring(1, L'\0');
    text.push_back(L'\0');
    const std::vector<std::uint8_t> bytes = WideToUtf16LeBytes(text);
    return RegSetValueEx(key, name, 0, REG_MULTI_SZ, bytes.data(), static_cast<DWORD>(bytes.size()));
}

LSTATUS SetNumber(HKEY key, const wchar_t* name, std::uint32_t value) {
    return RegSetValueEx(key, name, 0, REG_DWORD, reinterpret_cast<const std::uint8_t*>(&value), sizeof(value));
}

// Asks for the size first and then for the data. A missing value, or one of another type, gives
// nullopt. If the value grows between the two calls the second one fails, and if it shrinks the
// buffer is cut to the size actually read.
std::optional<std::vector<std::uint8_t>> Query(HKEY key, const wchar_t* name, DWORD wantedType) {
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueEx(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != wantedType) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> data(size);
    if (RegQueryValueEx(key, name, nullptr, &type, data.data(), &size) != ERROR_SUCCESS) return std::nullopt;
    data.resize(size);
    return data;
}

// A missing value and an empty one both come back as an empty string. Trailing nulls are dropped,
// so the terminator written by SetText does not end up in the result.
std::string GetText(HKEY key, const wchar_t* name) {
    const auto data = Query(key, name, REG_SZ);
    if (!data) return {};
    std::wstring text = Utf16LeBytesToWide(data->data(), data->size());
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    return WideToUtf8(text);
}

std::vector<std::string> GetList(HKEY key, const wchar_t* name) {
    std::vector<std::string> values;
    const auto data = Query(key, name, REG_MULTI_SZ);
    if (!data) return values;
    const std::wstring text = Utf16LeBytesToWide(data->data(), data->size());
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find(L'\0', start);
        // Without a closing null `end` is npos, and substr then simply takes the rest of the text.
        const std::wstring value = text.substr(start, end - start);
        if (value.empty()) break;
        values.push_back(WideToUtf8(value));
        if (end == std::wstring::npos) break;
        start = end + 1;
    }
    return values;
}

// Gives 0 for a value that is missing, of another type or not four bytes long, so an absent flag
// reads as false and an absent "Complete" as not complete.
std::uint32_t GetNumber(HKEY key, const wchar_t* name) {
    const auto data = Query(key, name, REG_DWORD);
    if (!data || data->size() != 4) return 0;
    std::uint32_t value = 0;
    std::copy_n(data->begin(), 4, reinterpret_cast<std::uint8_t*>(&value));
    return value;
}

std::vector<std::string> SubkeyNames(const std::string& below) {
    std::vector<std::string> names;
    LSTATUS status = ERROR_SUCCESS;
    const Key key = Open(below, KEY_READ, status);
    if (!key) return names;
    for (DWORD index = 0;; ++index) {
        wchar_t name[256];
        // Set again for each key, because RegEnumKeyEx replaces it with the length of the name it
        // found. The buffer holds 255 characters and the terminator.
        DWORD length = 256;
        // Any error ends the list, not just the one for no more items, so the names found so far
        // are returned.
        if (RegEnumKeyEx(key.get(), index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        names.push_back(WideToUtf8(std::wstring(name, length)));
    }
    return names;
}

// A key that is not there counts as deleted in both steps, so deleting the same entry twice
// succeeds.
LSTATUS DeleteBelow(const std::string& below) {
    const LSTATUS status = RegDeleteTree(HKEY_LOCAL_MACHINE, PathOf(below).c_str());
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) return status;
    const LSTATUS removed = RegDeleteKeyEx(HKEY_LOCAL_MACHINE, PathOf(below).c_str(), kView, 0);
    return removed == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : removed;
}

}  // namespace

LSTATUS PackageRegistry::Write(const PackageRecord& record) const {
    if (!IsKeyName(record.identity.FullName())) return ERROR_INVALID_PARAMETER;
    LSTATUS status = ERROR_SUCCESS;
    const Key key = Create("Packages\\" + record.identity.FullName(), status);
    if (!key) return status;
    const PackageIdentity& id = record.identity;
    // The braced list is built before the loop starts, so all of these values are attempted even
    // if one fails, and the first error in list order is returned. FamilyName and PublisherId are
    // derived from the identity and Read does not load them.
    for (LSTATUS result : {SetText(key.get(), L"Name", id.name), SetText(key.get(), L"Publisher", id.publisher),
                           SetText(key.get(), L"Version", id.version.Text()),
                           SetText(key.get(), L"Architecture", id.architecture),
                           SetText(key.get(), L"ResourceId", id.resourceId),
                           SetText(key.get(), L"FamilyName", id.FamilyName()),
                           SetText(key.get(), L"PublisherId", id.PublisherId()),
                           SetNumber(key.get(), L"IsBundle", record.isBundle ? 1 : 0),
                           SetNumber(key.get(), L"IsFramework", record.isFramework ? 1 : 0),
                           SetText(key.get(), L"Folder", record.folder),
                           SetList(key.get(), L"Dependencies", record.dependencies),
                           SetList(key.get(), L"Packages", record.packages)}) {
        if (result != ERROR_SUCCESS) return result;
    }
    // Last, once everything else is there: a record cut short reads as absent, never as a package.
    const LSTATUS complete = SetNumber(key.get(), L"Complete", 1);
    // The flush puts the finished record on disk before success is reported.
    return complete == ERROR_SUCCESS ? RegFlushKey(key.get()) : complete;
}

// Gives nullopt alike for a refused name, a missing or incomplete record, a version that does not
// parse and an identity that is not valid; callers cannot tell these apart.
std::optional<PackageRecord> PackageRegistry::Read(const std::string& fullName) const {
    if (!IsKeyName(fullName)) return std::nullopt;
    LSTATUS status = ERROR_SUCCESS;
    const Key key = Open("Packages\\" + fullName, KEY_READ, status);
    if (!key || GetNumber(key.get(), L"Complete") != 1) return std::nullopt;
    PackageRecord record;
    record.identity.name = GetText(key.get(), L"Name");
    record.identity.publisher = GetText(key.get(), L"Publisher");
    const auto version = ParsePackageVersion(GetText(key.get(), L"Version"));
    record.identity.architecture = GetText(key.get(), L"Architecture");
    record.identity.resourceId = GetText(key.get(), L"ResourceId");
    if (!version || !record.identity.IsValid()) return std::nullopt;
    record.identity.version = *version;
    record.isBundle = GetNumber(key.get(), L"IsBundle") != 0;
    record.isFramework = GetNumber(key.get(), L"IsFramework") != 0;
    record.folder = GetText(key.get(), L"Folder");
    record.dependencies = GetList(key.get(), L"Dependencies");
    record.packages = GetList(key.get(), L"Packages");
    return record;
}

// Keys that Read rejects are skipped, so one incomplete record does not hide the others.
std::vector<PackageRecord> PackageRegistry::All() const {
    std::vector<PackageRecord> records;
    for (const std::string& name : SubkeyNames("Packages")) {
        if (auto record = Read(name)) records.push_back(std::move(*record));
    }
    return records;
}

// Removes only the package's own record. The caller clears the user entries and the provisioning.
LSTATUS PackageRegistry::Delete(const std::string& fullName) const {
    if (!IsKeyName(fullName)) return ERROR_INVALID_PARAMETER;
    return DeleteBelow("Packages\\" + fullName);
}

// Does not check that the package has a record; RegisterForUser reads the record before it calls
// this.
LSTATUS PackageRegistry::SetUserState(const std::string& sid, const std::string& fullName,
                                      std::uint32_t state) const {
    if (!IsKeyName(sid) || !IsKeyName(fullName)) return ERROR_INVALID_PARAMETER;
    LSTATUS status = ERROR_SUCCESS;
    const Key key = Create("Users\\" + sid + "\\" + fullName, status);
    if (!key) return status;
    status = SetNumber(key.get(), L"InstallState", state);
    return status == ERROR_SUCCESS ? RegFlushKey(key.get()) : status;
}

// The key of the SID itself stays, so UserSids may still list a user who has no packages left.
LSTATUS PackageRegistry::DeleteUserState(const std::string& sid, const std::string& fullName) const {
    if (!IsKeyName(sid) || !IsKeyName(fullName)) return ERROR_INVALID_PARAMETER;
    return DeleteBelow("Users\\" + sid + "\\" + fullName);
}

// The user branch is keyed by SID first, so each SID is tried in turn for this package. An entry
// without an InstallState value is reported with state 0.
std::vector<std::pair<std::string, std::uint32_t>> PackageRegistry::Users(const std::string& fullName) const {
    std::vector<std::pair<std::string, std::uint32_t>> users;
    if (!IsKeyName(fullName)) return users;
    for (const std::string& sid : UserSids()) {
        LSTATUS status = ERROR_SUCCESS;
        const Key key = Open("Users\\" + sid + "\\" + fullName, KEY_READ, status);
        if (key) users.emplace_back(sid, GetNumber(key.get(), L"InstallState"));
    }
    return users;
}

std::vector<std::string> PackageRegistry::UserSids() const { return SubkeyNames("Users"); }

// A family has one entry, and a second call replaces the full name in it. The full name is stored
// as a value and not used as a key, so only the family name is checked.
LSTATUS PackageRegistry::SetProvisioned(const std::string& familyName, const std::string& fullName) const {
    if (!IsKeyName(familyName)) return ERROR_INVALID_PARAMETER;
    LSTATUS status = ERROR_SUCCESS;
    const Key key = Create("Provisioned\\" + familyName, status);
    if (!key) return status;
    status = SetText(key.get(), L"FullName", fullName);
    return status == ERROR_SUCCESS ? RegFlushKey(key.get()) : status;
}

// nullopt means there is no entry for the family. An entry without its value gives an empty string
// instead.
std::optional<std::string> PackageRegistry::Provisioned(const std::string& familyName) const {
    if (!IsKeyName(familyName)) return std::nullopt;
    LSTATUS status = ERROR_SUCCESS;
    const Key key = Open("Provisioned\\" + familyName, KEY_READ, status);
    if (!key) return std::nullopt;
    return GetText(key.get(), L"FullName");
}

LSTATUS PackageRegistry::DeleteProvisioned(const std::string& familyName) const {
    if (!IsKeyName(familyName)) return ERROR_INVALID_PARAMETER;
    return DeleteBelow("Provisioned\\" + familyName);
}

}  // namespace platform::appx
