// The Win32 contract of the registry store, as a table of calls with their codes and sizes.
#include "platform/registry/Registry.h"
#include "platform/testing/RegistryTestKey.h"
#include "platform/testing/TestMachineRoot.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace platform {
namespace registry_key_test {
namespace {

// Runs a table of registry calls against a small key tree and compares the status code and an
// optional second number with the expected pair. BuildTree makes the tree again before each case
// through Make and Set, so a case may change or delete keys without touching the next one. A case
// is a captureless lambda that opens its own handles, makes the call and packs the result into an
// Outcome. Sizes and indexes in the table come from BuildTree, so a change to its values, subkeys
// or their order has to be carried into the expected results.
constexpr const wchar_t* kTest = L"SOFTWARE\\Test";
// Negative, so it cannot be mistaken for one of the error codes the table expects, which are zero
// or positive.
constexpr LSTATUS kCheckFailed = -1;   // a call returned success but its effect was wrong

// Owns one key handle.
using Key = platform::testing::RegistryKey;

// Drops the status, so a failed open shows up only in the call that then uses the handle. Used as
// a temporary, as in Open(kTest).Get(), the key stays open until the end of the full expression,
// which covers the call it is passed to.
Key Open(const wchar_t* path, REGSAM access = KEY_READ, HKEY root = HKEY_LOCAL_MACHINE) {
    Key key;
    RegOpenKeyEx(root, path, 0, access, key.Out());
    return key;
}

// Gives just the status: a key that did open is closed again on return. Cases use it as their
// second step, to see whether a key still exists after the call under test.
LSTATUS OpenCode(const wchar_t* path, REGSAM access = KEY_READ, HKEY root = HKEY_LOCAL_MACHINE) {
    Key key;
    return RegOpenKeyEx(root, path, 0, access, key.Out());
}

// Opens the key if it exists already and makes missing parents on the way. It uses EXPECT because
// the fatal ASSERT macros need a function returning void; a failed creation is recorded and the
// case goes on. A caller that ignores the result closes the handle at once, while the key stays in
// the store.
Key Make(const wchar_t* path, DWORD options = REG_OPTION_NON_VOLATILE, HKEY root = HKEY_LOCAL_MACHINE) {
    Key key;
    const LSTATUS status = RegCreateKeyEx(root, path, 0, nullptr, options, KEY_ALL_ACCESS, nullptr, key.Out(), nullptr);
    EXPECT_EQ(status, ERROR_SUCCESS) << "creating the fixture key";
    return key;
}

// Two bytes for each UTF-16 unit, whatever the width of wchar_t, with the terminator counted:
// "abc" gives (3 + 1) * 2 = 8 bytes.
std::vector<std::uint8_t> Sz(std::u16string_view text) { return platform::testing::Utf16SzBytes(text); }

std::vector<std::uint8_t> Dword(DWORD value) {
    // Lowest byte first, the order of REG_DWORD: 42 becomes 2A 00 00 00.
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

// A null name sets the default value. An empty vector may hand over a null pointer with size 0,
// which the store has to accept.
void Set(HKEY key, const wchar_t* name, DWORD type, const std::vector<std::uint8_t>& bytes) {
    EXPECT_EQ(RegSetValueEx(key, name, 0, type, bytes.data(), static_cast<DWORD>(bytes.size())), ERROR_SUCCESS)
        << "setting the fixture value";
}

// SOFTWARE\Test: values "" = "def", Str = "abc" (8 bytes), Num = 42, Odd = 3 bytes of REG_SZ, Big = 300 bytes,
// Empty = 0 bytes, Odd type = 2 bytes of type 0xDEADBEEF; subkeys Alpha\Inner, beta, Gamma and the volatile
// Volatile.
void BuildTree() {
    Key test = Make(kTest);
    // The order of these seven values matters: the enumeration cases expect Str at index 1, Big at
    // index 4 and the end at index 7.
    Set(test.Get(), nullptr, REG_SZ, Sz(u"def"));
    Set(test.Get(), L"Str", REG_SZ, Sz(u"abc"));
    Set(test.Get(), L"Num", REG_DWORD, Dword(42));
    // Three bytes are not a whole number of UTF-16 units, so a store that rounds or repairs
    // strings would report another size.
    Set(test.Get(), L"Odd", REG_SZ, {'a', 0, 'b'});
    Set(test.Get(), L"Big", REG_BINARY, std::vector<std::uint8_t>(300, 0x5A));
    Set(test.Get(), L"Empty", REG_BINARY, {});
    Set(test.Get(), L"Odd type", 0xDEADBEEF, {1, 2});
    // Makes Alpha as the parent of Inner. Alpha has to stay first of the four direct subkeys,
    // because the name buffer cases read index 0 and count its five letters.
    Make(L"SOFTWARE\\Test\\Alpha\\Inner");
    Make(L"SOFTWARE\\Test\\beta");
    Make(L"SOFTWARE\\Test\\Gamma");
    // The one subkey that must vanish in a simulated restart; its value Session lets a case read
    // through a handle kept from before.
    Key volatileKey = Make(L"SOFTWARE\\Test\\Volatile", REG_OPTION_VOLATILE);
    Set(volatileKey.Get(), L"Session", REG_DWORD, Dword(1));
}

// A code and, where the case says so, a number it reports (a size, a disposition, a type, a follow-up code).
struct Outcome {
    LSTATUS code = ERROR_SUCCESS;
    std::optional<DWORD> detail = std::nullopt;
    // Compares the detail too, and an absent detail differs from zero: {ERROR_SUCCESS} does not
    // equal {ERROR_SUCCESS, 0}. A case that reports a number must therefore also expect one.
    bool operator==(const Outcome&) const = default;
};

// GoogleTest uses this when the two outcomes differ, so a failure shows the code and the detail
// instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
    out << "code " << outcome.code;
    if (outcome.detail) out << ", detail " << *outcome.detail;
    return out;
}

struct CallCase {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything. They run
    // inside the test, after the tree is built, not when the table is initialised.
    Outcome (*call)();
    Outcome expected;
};

std::ostream& operator<<(std::ostream& out, const CallCase& c) { return out << c.name; }

// Asks for the size alone, with no type and no data buffer. The size starts at 0, and cases that
// fail expect that 0 next to the code.
Outcome QuerySize(HKEY key, const wchar_t* name) {
    DWORD size = 0;
    const LSTATUS code = RegQueryValueEx(key, name, nullptr, nullptr, nullptr, &size);
    return {code, size};
}

// Opens SOFTWARE\Test\Gamma, deletes it behind the handle's back, then runs `use` on the stale handle.
template <class Use>
Outcome OnDeletedKey(Use use) {
    // Full access, so that a refusal on the stale handle comes from the deletion and not from a
    // missing right. The handle stays open across the delete, which has to succeed all the same.
    Key gamma = Open(L"SOFTWARE\\Test\\Gamma", KEY_ALL_ACCESS);
    // Stops here if the delete fails; otherwise the case would be testing a live key.
    if (RegDeleteKey(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Test\\Gamma") != ERROR_SUCCESS) return {kCheckFailed};
    return {use(gamma.Get())};
}

// In each row the name becomes part of the test's name, so it must be unique and made of letters,
// digits or underscores. The last braces hold the expected code and, if the lambda reports one,
// the expected detail.
const CallCase kCases[] = {
    // Opening.
    {"OpenMissingKey", [] { return Outcome{OpenCode(L"SOFTWARE\\Test\\Missing")}; }, {ERROR_FILE_NOT_FOUND}},
    {"OpenBelowMissingKey", [] { return Outcome{OpenCode(L"SOFTWARE\\Nope\\Test")}; }, {ERROR_FILE_NOT_FOUND}},
    {"OpenIgnoresCase", [] { return Outcome{OpenCode(L"software\\TEST\\alpha\\INNER")}; }, {ERROR_SUCCESS}},
    {"OpenSkipsEmptyComponents", [] { return Outcome{OpenCode(L"SOFTWARE\\\\Test\\Alpha\\\\Inner\\")}; },
     {ERROR_SUCCESS}},
    {"OpenNullSubkeyGivesNewHandle",
     [] {
         Key test = Open(kTest);
         Key again;
         const LSTATUS code = RegOpenKeyEx(test.Get(), nullptr, 0, KEY_READ, again.Out());
         // Success with the same handle value counts as a failure, since closing one of the two
         // would then close the other. Reading Str through the second handle shows that it refers
         // to the same key.
         return Outcome{code == ERROR_SUCCESS && again.Get() == test.Get() ? kCheckFailed : code,
                        QuerySize(again.Get(), L"Str").detail};
     },
     {ERROR_SUCCESS, 8}},
    {"OpenEmptySubkeyOfPredefinedKey",
     [] {
         Key root;
         const LSTATUS code = RegOpenKeyEx(HKEY_LOCAL_MACHINE, L"", 0, KEY_READ, root.Out());
         Key test;
         // Opening the full path below the new handle shows that it stands for the root of the
         // hive.
         return Outcome{code, static_cast<DWORD>(RegOpenKeyEx(root.Get(), kTest, 0, KEY_READ, test.Out()))};
     },
     {ERROR_SUCCESS, ERROR_SUCCESS}},
    {"OpenWithBothViews", [] { return Outcome{OpenCode(kTest, KEY_READ | KEY_WOW64_32KEY | KEY_WOW64_64KEY)}; },
     {ERROR_INVALID_PARAMETER}},
    {"OpenWithoutResultPointer",
     [] { return Outcome{RegOpenKeyEx(HKEY_LOCAL_MACHINE, kTest, 0, KEY_READ, nullptr)}; },
     {ERROR_INVALID_PARAMETER}},
    {"OpenBelowMadeUpHandle", [] { return Outcome{OpenCode(L"x", KEY_READ, reinterpret_cast<HKEY>(0x4242))}; },
     {ERROR_INVALID_HANDLE}},
    {"OpenBelowNullHandle", [] { return Outcome{OpenCode(L"x", KEY_READ, nullptr)}; }, {ERROR_INVALID_HANDLE}},
    {"OpenClassesRootMapsToMachineClasses",
     [] {
         // Made under the machine's classes and then opened through the alias in another case of
         // letters, so this covers the mapping and the name comparison together.
         Make(L"SOFTWARE\\Classes\\.qdx");
         return Outcome{OpenCode(L".QDX", KEY_READ, HKEY_CLASSES_ROOT)};
     },
     {ERROR_SUCCESS}},
    {"OpenCurrentConfigMapsToHardwareProfile",
     [] {
         Make(L"SYSTEM\\CurrentControlSet\\Hardware Profiles\\Current\\Software");
         return Outcome{OpenCode(L"Software", KEY_READ, HKEY_CURRENT_CONFIG)};
     },
     {ERROR_SUCCESS}},
    {"OpenInAnotherHive", [] { return Outcome{OpenCode(kTest, KEY_READ, HKEY_CURRENT_USER)}; },
     {ERROR_FILE_NOT_FOUND}},

    // Creating.
    {"CreateNewKeyReportsCreated",
     [] {
         Key key;
         // Zero is neither of the two dispositions, so a store that forgets to write the result is
         // noticed.
         DWORD disposition = 0;
         const LSTATUS code = RegCreateKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Test\\New", 0, nullptr, 0, KEY_READ,
                                             nullptr, key.Out(), &disposition);
         return Outcome{code, disposition};
     },
     {ERROR_SUCCESS, REG_CREATED_NEW_KEY}},
    {"CreateExistingKeyReportsOpened",
     [] {
         Key key;
         DWORD disposition = 0;
         const LSTATUS code = RegCreateKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\TEST\\ALPHA", 0, nullptr, 0, KEY_READ,
                                             nullptr, key.Out(), &disposition);
         return Outcome{code, disposition};
     },
     {ERROR_SUCCESS, REG_OPENED_EXISTING_KEY}},
    {"CreateMakesMissingParents",
     [] {
         Key key = Make(L"SOFTWARE\\Test\\New\\A\\B");
         // The detail opens the middle key A, to show that the parents are real keys and not just
         // a part of B's path.
         return Outcome{key.Get() == nullptr ? kCheckFailed : ERROR_SUCCESS,
                        static_cast<DWORD>(OpenCode(L"SOFTWARE\\Test\\New\\A"))};
     },
     {ERROR_SUCCESS, ERROR_SUCCESS}},
    {"CreateBelowHandleWithoutCreateRight",
     [] {
         // KEY_READ does not include the right to create subkeys. The second code shows that the
         // refused call left no key behind.
         Key test = Open(kTest, KEY_READ);
         Key key;
         return Outcome{RegCreateKeyEx(test.Get(), L"Fresh", 0, nullptr, 0, KEY_READ, nullptr, key.Out(), nullptr),
                        static_cast<DWORD>(OpenCode(L"SOFTWARE\\Test\\Fresh"))};
     },
     {ERROR_ACCESS_DENIED, ERROR_FILE_NOT_FOUND}},
    {"CreateOpensExistingBelowHandleWithoutCreateRight",
     [] {
         // The same handle rights as in the case before, but Alpha exists: the create right is
         // asked for only when a key has to be made.
         Key test = Open(kTest, KEY_READ);
         Key key;
         DWORD disposition = 0;
         const LSTATUS code =
             RegCreateKeyEx(test.Get(), L"Alpha", 0, nullptr, 0, KEY_READ, nullptr, key.Out(), &disposition);
         return Outcome{code, disposition};
     },
     {ERROR_SUCCESS, REG_OPENED_EXISTING_KEY}},
    {"CreateNameOf255Units",
     [] {
         // The longest name allowed for one component. The whole path is 14 + 255 = 269 units, so
         // the limit cannot be on the path.
         const std::wstring name(255, L'k');
         Key key;
         return Outcome{RegCreateKeyEx(HKEY_LOCAL_MACHINE, (L"SOFTWARE\\Test\\" + name).c_str(), 0, nullptr, 0,
                                       KEY_READ, nullptr, key.Out(), nullptr)};
     },
     {ERROR_SUCCESS}},
    {"CreateNameOf256Units",
     [] {
         // One unit over the limit is refused as a bad parameter, not cut to 255.
         const std::wstring name(256, L'k');
         Key key;
         return Outcome{RegCreateKeyEx(HKEY_LOCAL_MACHINE, (L"SOFTWARE\\Test\\" + name).c_str(), 0, nullptr, 0,
                                       KEY_READ, nullptr, key.Out(), nullptr)};
     },
     {ERROR_INVALID_PARAMETER}},
    {"CreateLinkKey",
     [] {
         Key key;
         // Starts at 7 and is expected to be 0, so the store has to reset the disposition even
         // when it refuses the call.
         DWORD disposition = 7;
         const LSTATUS code = RegCreateKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Test\\Link", 0, nullptr,
                                             REG_OPTION_CREATE_LINK, KEY_ALL_ACCESS, nullptr, key.Out(), &disposition);
         return Outcome{code, disposition};
     },
     {ERROR_NOT_SUPPORTED, 0}},

    // Reading values.
    {"QueryMissingValue", [] { return QuerySize(Open(kTest).Get(), L"Missing"); }, {ERROR_FILE_NOT_FOUND, 0}},
    {"QuerySizeWithNullBuffer", [] { return QuerySize(Open(kTest).Get(), L"Str"); }, {ERROR_SUCCESS, 8}},
    {"QueryIntoShortBuffer",
     [] {
         std::uint8_t buffer[4] = {};
         // Goes in as the room in the buffer, 4, and comes back as the room needed, 8, so that a
         // caller can allocate and ask again.
         DWORD size = sizeof buffer;
         const LSTATUS code = RegQueryValueEx(Open(kTest).Get(), L"Str", nullptr, nullptr, buffer, &size);
         return Outcome{code, size};
     },
     {ERROR_MORE_DATA, 8}},
    {"QueryIntoExactBuffer",
     [] {
         std::uint8_t buffer[8] = {};
         DWORD size = sizeof buffer;
         DWORD type = 0;
         const LSTATUS code = RegQueryValueEx(Open(kTest).Get(), L"Str", nullptr, &type, buffer, &size);
         // The size alone would not show wrong content, so the bytes, terminator included, and the
         // type are compared as well.
         const bool bytesRight = std::vector<std::uint8_t>(buffer, buffer + 8) == Sz(u"abc") && type == REG_SZ;
         return Outcome{bytesRight ? code : kCheckFailed, size};
     },
     {ERROR_SUCCESS, 8}},
    {"QueryDefaultValueByNullName", [] { return QuerySize(Open(kTest).Get(), nullptr); }, {ERROR_SUCCESS, 8}},
    {"QueryDefaultValueByEmptyName", [] { return QuerySize(Open(kTest).Get(), L""); }, {ERROR_SUCCESS, 8}},
    {"QueryIgnoresNameCase", [] { return QuerySize(Open(kTest).Get(), L"sTR"); }, {ERROR_SUCCESS, 8}},
    {"QueryOddSizedString", [] { return QuerySize(Open(kTest).Get(), L"Odd"); }, {ERROR_SUCCESS, 3}},
    {"QueryEmptyValue", [] { return QuerySize(Open(kTest).Get(), L"Empty"); }, {ERROR_SUCCESS, 0}},
    {"QueryKeepsAnyTypeNumber",
     [] {
         DWORD type = 0;
         // Asking for the type alone, with neither data nor size, is allowed. The number matches
         // no defined type and must come back unchanged.
         const LSTATUS code = RegQueryValueEx(Open(kTest).Get(), L"Odd type", nullptr, &type, nullptr, nullptr);
         return Outcome{code, type};
     },
     {ERROR_SUCCESS, 0xDEADBEEF}},
    {"QueryDataWithoutSize",
     [] {
         std::uint8_t buffer[8];
         // With a buffer but no size the store cannot know how much room there is, so it must
         // refuse.
         return Outcome{RegQueryValueEx(Open(kTest).Get(), L"Str", nullptr, nullptr, buffer, nullptr)};
     },
     {ERROR_INVALID_PARAMETER}},
    {"QueryWithReserved",
     [] {
         // The reserved argument has to be a null pointer; pointing at a zero is refused too.
         DWORD reserved = 0;
         DWORD size = 0;
         return Outcome{RegQueryValueEx(Open(kTest).Get(), L"Str", &reserved, nullptr, nullptr, &size)};
     },
     {ERROR_INVALID_PARAMETER}},
    {"QueryWithoutQueryRight", [] { return QuerySize(Open(kTest, KEY_SET_VALUE).Get(), L"Str"); },
     {ERROR_ACCESS_DENIED, 0}},
    {"QueryThroughPredefinedAlias",
     [] {
         Key classes = Make(L"SOFTWARE\\Classes");
         Set(classes.Get(), L"Editor", REG_SZ, Sz(u"vi"));
         // The alias is used as a key handle directly, without an open. "vi" takes (2 + 1) * 2 = 6
         // bytes.
         return QuerySize(HKEY_CLASSES_ROOT, L"editor");
     },
     {ERROR_SUCCESS, 6}},

    // Writing values.
    {"SetThroughReadHandle",
     [] {
         const auto bytes = Dword(1);
         return Outcome{RegSetValueEx(Open(kTest, KEY_READ).Get(), L"Num", 0, REG_DWORD, bytes.data(), 4),
                        QuerySize(Open(kTest).Get(), L"Num").detail};
     },
     {ERROR_ACCESS_DENIED, 4}},
    {"SetNullDataWithSize",
     [] { return Outcome{RegSetValueEx(Open(kTest, KEY_SET_VALUE).Get(), L"X", 0, REG_BINARY, nullptr, 4)}; },
     {ERROR_INVALID_PARAMETER}},
    {"SetNoBytes",
     [] {
         // Null data is fine when the size is 0; the case before shows that it is refused with a
         // size of 4.
         const LSTATUS code = RegSetValueEx(Open(kTest, KEY_SET_VALUE).Get(), L"Nothing", 0, REG_SZ, nullptr, 0);
         return Outcome{code, QuerySize(Open(kTest).Get(), L"Nothing").detail};
     },
     {ERROR_SUCCESS, 0}},
    {"SetStringWithOddSizeKeepsIt",
     [] {
         const auto bytes = Sz(u"hello");
         // Passes 5 of the 12 bytes of "hello", which ends in the middle of the third unit. The
         // store must neither round the size nor add a terminator.
         const LSTATUS code = RegSetValueEx(Open(kTest, KEY_SET_VALUE).Get(), L"Cut", 0, REG_SZ, bytes.data(), 5);
         return Outcome{code, QuerySize(Open(kTest).Get(), L"Cut").detail};
     },
     {ERROR_SUCCESS, 5}},
    {"SetReplacesTypeAndData",
     [] {
         const auto bytes = Sz(u"forty-two");
         // NUM finds the existing Num. Its 4 bytes are replaced by (9 + 1) * 2 = 20, and the type
         // changes with the data.
         const LSTATUS code = RegSetValueEx(Open(kTest, KEY_SET_VALUE).Get(), L"NUM", 0, REG_EXPAND_SZ,
                                            bytes.data(), static_cast<DWORD>(bytes.size()));
         DWORD type = 0;
         RegQueryValueEx(Open(kTest).Get(), L"Num", nullptr, &type, nullptr, nullptr);
         return Outcome{QuerySize(Open(kTest).Get(), L"Num").detail == 20 ? code : kCheckFailed, type};
     },
     {ERROR_SUCCESS, REG_EXPAND_SZ}},
    {"SetThroughClassesRootMakesItsKey",
     [] {
         const auto bytes = Dword(5);
         // BuildTree makes no SOFTWARE\Classes, so the write through the alias has to create that
         // key first.
         const LSTATUS code = RegSetValueEx(HKEY_CLASSES_ROOT, L"Count", 0, REG_DWORD, bytes.data(), 4);
         return Outcome{code, QuerySize(Open(L"SOFTWARE\\Classes").Get(), L"Count").detail};
     },
     {ERROR_SUCCESS, 4}},

    // Deleting.
    {"DeleteKeyWithSubkeys",
     [] {
         // Alpha still holds Inner, so a plain delete is refused, and the second code shows that
         // the subkey was left alone.
         return Outcome{RegDeleteKey(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Test\\Alpha"),
                        static_cast<DWORD>(OpenCode(L"SOFTWARE\\Test\\Alpha\\Inner"))};
     },
     {ERROR_ACCESS_DENIED, ERROR_SUCCESS}},
    {"DeleteLeafKey",
     [] {
         // The parent handle has read access only, and that is enough to delete a key below it.
         return Outcome{RegDeleteKey(Open(kTest).Get(), L"alpha\\inner"),
                        static_cast<DWORD>(OpenCode(L"SOFTWARE\\Test\\Alpha\\Inner"))};
     },
     {ERROR_SUCCESS, ERROR_FILE_NOT_FOUND}},
    {"DeleteKeyThroughItsOwnHandle",
     [] {
         // An empty name means the key of the handle itself, unlike a null name, which is a bad
         // parameter.
         return Outcome{RegDeleteKey(Open(L"SOFTWARE\\Test\\beta").Get(), L""),
                        static_cast<DWORD>(OpenCode(L"SOFTWARE\\Test\\beta"))};
     },
     {ERROR_SUCCESS, ERROR_FILE_NOT_FOUND}},
    {"DeleteMissingKey", [] { return Outcome{RegDeleteKey(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Test\\Missing")}; },
     {ERROR_FILE_NOT_FOUND}},
    {"DeleteKeyWithNullName", [] { return Outcome{RegDeleteKey(Open(kTest).Get(), nullptr)}; },
     {ERROR_INVALID_PARAMETER}},
    {"DeletePredefinedKey", [] { return Outcome{RegDeleteKey(HKEY_LOCAL_MACHINE, L"")}; }, {ERROR_ACCESS_DENIED}},
    {"DeleteClassesRootItself",
     [] {
         // Gives the alias a real key to point at; the second code checks that the refused delete
         // did not remove it.
         Make(L"SOFTWARE\\Classes");
         return Outcome{RegDeleteKey(HKEY_CLASSES_ROOT, L""),
                        static_cast<DWORD>(OpenCode(L"SOFTWARE\\Classes"))};
     },
     {ERROR_ACCESS_DENIED, ERROR_SUCCESS}},
    {"DeleteMissingValue", [] { return Outcome{RegDeleteValue(Open(kTest, KEY_SET_VALUE).Get(), L"Missing")}; },
     {ERROR_FILE_NOT_FOUND}},
    {"DeleteValue",
     [] {
         return Outcome{RegDeleteValue(Open(kTest, KEY_SET_VALUE).Get(), L"STR"),
                        static_cast<DWORD>(QuerySize(Open(kTest).Get(), L"Str").code)};
     },
     {ERROR_SUCCESS, ERROR_FILE_NOT_FOUND}},
    {"DeleteValueThroughReadHandle", [] { return Outcome{RegDeleteValue(Open(kTest, KEY_READ).Get(), L"Str")}; },
     {ERROR_ACCESS_DENIED}},
    {"DeleteTreeOfSubkey",
     [] {
         // Unlike a plain delete, this takes Alpha together with Inner below it.
         return Outcome{RegDeleteTree(Open(kTest).Get(), L"Alpha"),
                        static_cast<DWORD>(OpenCode(L"SOFTWARE\\Test\\Alpha"))};
     },
     {ERROR_SUCCESS, ERROR_FILE_NOT_FOUND}},
    {"DeleteTreeWithNullKeepsTheKey",
     [] {
         // With a null name the subkeys and values go but the key itself stays. This changes the
         // handle's own key, so it is opened with full access; a read handle is refused in a later
         // case.
         const LSTATUS code = RegDeleteTree(Open(kTest, KEY_ALL_ACCESS).Get(), nullptr);
         // The counters start at 9, so a query that fails without writing them cannot pass for an
         // empty key.
         DWORD subkeys = 9;
         DWORD values = 9;
         RegQueryInfoKey(Open(kTest).Get(), &subkeys, nullptr, &values, nullptr, nullptr, nullptr);
         return Outcome{subkeys == 0 && values == 0 ? code : kCheckFailed, static_cast<DWORD>(OpenCode(kTest))};
     },
     {ERROR_SUCCESS, ERROR_SUCCESS}},
    {"DeleteTreeContentThroughReadHandle", [] { return Outcome{RegDeleteTree(Open(kTest, KEY_READ).Get(), L"")}; },
     {ERROR_ACCESS_DENIED}},
    {"DeleteTreeOfMissingKey", [] { return Outcome{RegDeleteTree(Open(kTest).Get(), L"Missing")}; },
     {ERROR_FILE_NOT_FOUND}},

    // Enumerating.
    {"EnumKeyPastTheEnd",
     [] {
         wchar_t name[64];
         DWORD length = 64;
         // The four subkeys have the indexes 0 to 3, so 4 is the first one past the end.
         return Outcome{RegEnumKeyEx(Open(kTest).Get(), 4, name, &length, nullptr, nullptr, nullptr, nullptr)};
     },
     {ERROR_NO_MORE_ITEMS}},
    {"EnumKeyNameBufferOneShort",
     [] {
         // "Alpha" needs 5 units and a terminator, so a buffer of 5 is one short.
         wchar_t name[5];
         DWORD length = 5;
         const LSTATUS code = RegEnumKeyEx(Open(kTest).Get(), 0, name, &length, nullptr, nullptr, nullptr, nullptr);
         return Outcome{code, length};
     },
     {ERROR_MORE_DATA, 5}},
    {"EnumKeyNameBufferExact",
     [] {
         wchar_t name[6];
         DWORD length = 6;
         // The length goes in as 6, with room for the terminator, and comes back as 5, without it.
         const LSTATUS code = RegEnumKeyEx(Open(kTest).Get(), 0, name, &length, nullptr, nullptr, nullptr, nullptr);
         return Outcome{std::wstring(name) == L"Alpha" ? code : kCheckFailed, length};
     },
     {ERROR_SUCCESS, 5}},
    {"EnumKeyWithoutEnumerateRight",
     [] {
         wchar_t name[64];
         DWORD length = 64;
         return Outcome{
             RegEnumKeyEx(Open(kTest, KEY_QUERY_VALUE).Get(), 0, name, &length, nullptr, nullptr, nullptr, nullptr)};
     },
     {ERROR_ACCESS_DENIED}},
    {"EnumValuePastTheEnd",
     [] {
         wchar_t name[64];
         DWORD length = 64;
         // The seven values, the default one included, have the indexes 0 to 6.
         return Outcome{RegEnumValue(Open(kTest).Get(), 7, name, &length, nullptr, nullptr, nullptr, nullptr)};
     },
     {ERROR_NO_MORE_ITEMS}},
    {"EnumValueDataBufferShort",
     [] {
         wchar_t name[64];
         DWORD length = 64;
         std::uint8_t data[10];
         DWORD size = sizeof data;
         // Index 4 is Big in the order the values were set; sorted by name it would come earlier.
         // The name is still filled in when only the data buffer is too small, and the size
         // reports the 300 bytes needed.
         const LSTATUS code = RegEnumValue(Open(kTest).Get(), 4, name, &length, nullptr, nullptr, data, &size);
         return Outcome{std::wstring(name) == L"Big" ? code : kCheckFailed, size};
     },
     {ERROR_MORE_DATA, 300}},
    {"EnumValueNameBufferShort",
     [] {
         wchar_t name[3];
         DWORD length = 3;
         // Index 1 is Str, which needs 3 units and a terminator.
         return Outcome{RegEnumValue(Open(kTest).Get(), 1, name, &length, nullptr, nullptr, nullptr, nullptr)};
     },
     {ERROR_MORE_DATA}},

    // Handles.
    {"CloseTwice",
     [] {
         // A raw handle instead of Key, whose destructor would close it once more.
         HKEY key = nullptr;
         RegOpenKeyEx(HKEY_LOCAL_MACHINE, kTest, 0, KEY_READ, &key);
         const LSTATUS first = RegCloseKey(key);
         return Outcome{first, static_cast<DWORD>(RegCloseKey(key))};
     },
     {ERROR_SUCCESS, ERROR_INVALID_HANDLE}},
    {"CloseMadeUpHandle", [] { return Outcome{RegCloseKey(reinterpret_cast<HKEY>(0x7777))}; },
     {ERROR_INVALID_HANDLE}},
    {"CloseNullHandle", [] { return Outcome{RegCloseKey(nullptr)}; }, {ERROR_INVALID_HANDLE}},
    {"ClosePredefinedKey",
     [] {
         // Closing a predefined key reports success but changes nothing: the next open through it
         // still works.
         const LSTATUS code = RegCloseKey(HKEY_LOCAL_MACHINE);
         return Outcome{code, static_cast<DWORD>(OpenCode(kTest))};
     },
     {ERROR_SUCCESS, ERROR_SUCCESS}},

    // A handle whose key was deleted.
    {"QueryDeletedKey", [] { return OnDeletedKey([](HKEY key) { return QuerySize(key, L"x").code; }); },
     {ERROR_KEY_DELETED}},
    {"SetOnDeletedKey",
     [] {
         return OnDeletedKey([](HKEY key) {
             const auto bytes = Dword(1);
             return RegSetValueEx(key, L"x", 0, REG_DWORD, bytes.data(), 4);
         });
     },
     {ERROR_KEY_DELETED}},
    {"OpenBelowDeletedKey",
     [] { return OnDeletedKey([](HKEY key) { return OpenCode(L"x", KEY_READ, key); }); },
     {ERROR_KEY_DELETED}},
    {"CreateBelowDeletedKey",
     [] {
         return OnDeletedKey([](HKEY key) {
             Key child;
             return RegCreateKeyEx(key, L"x", 0, nullptr, 0, KEY_READ, nullptr, child.Out(), nullptr);
         });
     },
     {ERROR_KEY_DELETED}},
    {"EnumDeletedKey",
     [] {
         return OnDeletedKey([](HKEY key) {
             wchar_t name[8];
             DWORD length = 8;
             return RegEnumKeyEx(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr);
         });
     },
     {ERROR_KEY_DELETED}},
    {"InfoOfDeletedKey",
     [] {
         return OnDeletedKey(
             [](HKEY key) { return RegQueryInfoKey(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr); });
     },
     {ERROR_KEY_DELETED}},
    {"FlushDeletedKey", [] { return OnDeletedKey([](HKEY key) { return RegFlushKey(key); }); },
     {ERROR_KEY_DELETED}},
    {"CloseDeletedKey", [] { return OnDeletedKey([](HKEY key) { return RegCloseKey(key); }); }, {ERROR_SUCCESS}},
    {"KeyRecreatedAfterDeleteIsAnotherKey",
     [] {
         return OnDeletedKey([](HKEY key) {
             // The path exists again, but the old handle belongs to the deleted key and must not
             // attach itself to the new one.
             Make(L"SOFTWARE\\Test\\Gamma");
             return QuerySize(key, L"x").code;
         });
     },
     {ERROR_KEY_DELETED}},

    // Volatile keys.
    {"PersistentKeyBelowVolatileKey",
     [] {
         Key key;
         // A persistent child would outlive its volatile parent at a restart, so it is refused.
         // The second code shows that nothing was made.
         return Outcome{RegCreateKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Test\\Volatile\\Child", 0, nullptr,
                                       REG_OPTION_NON_VOLATILE, KEY_READ, nullptr, key.Out(), nullptr),
                        static_cast<DWORD>(OpenCode(L"SOFTWARE\\Test\\Volatile\\Child"))};
     },
     {ERROR_CHILD_MUST_BE_VOLATILE, ERROR_FILE_NOT_FOUND}},
    {"VolatileKeyBelowVolatileKey",
     [] {
         Key key;
         return Outcome{RegCreateKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Test\\Volatile\\Child", 0, nullptr,
                                       REG_OPTION_VOLATILE, KEY_READ, nullptr, key.Out(), nullptr)};
     },
     {ERROR_SUCCESS}},
    {"VolatileKeyGoneAfterRestart",
     [] {
         // Without this first open, a key that was never made would look the same as one removed
         // by the restart.
         const LSTATUS before = OpenCode(L"SOFTWARE\\Test\\Volatile");
         registry_testing::SimulateRestart();
         return Outcome{before, static_cast<DWORD>(OpenCode(L"SOFTWARE\\Test\\Volatile"))};
     },
     {ERROR_SUCCESS, ERROR_FILE_NOT_FOUND}},
    {"HandleToVolatileKeyAfterRestart",
     [] {
         // Opened before the restart and used after it: the handle must report its key as deleted,
         // with the size left at 0.
         Key key = Open(L"SOFTWARE\\Test\\Volatile");
         registry_testing::SimulateRestart();
         return QuerySize(key.Get(), L"Session");
     },
     {ERROR_KEY_DELETED, 0}},
    {"PersistentKeySurvivesRestart",
     [] {
         registry_testing::SimulateRestart();
         return QuerySize(Open(kTest).Get(), L"Big");
     },
     {ERROR_SUCCESS, 300}},
    {"VolatileCreateKeepsNewParentsPersistent",
     [] {
         Key key;
         // Parent does not exist yet and is made on the way. The volatile option applies to the
         // last component, so after the restart Session is gone and Parent is still there.
         const LSTATUS code = RegCreateKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Test\\Parent\\Session", 0, nullptr,
                                             REG_OPTION_VOLATILE, KEY_READ, nullptr, key.Out(), nullptr);
         registry_testing::SimulateRestart();
         const bool sessionGone = OpenCode(L"SOFTWARE\\Test\\Parent\\Session") == ERROR_FILE_NOT_FOUND;
         return Outcome{sessionGone ? code : kCheckFailed, static_cast<DWORD>(OpenCode(L"SOFTWARE\\Test\\Parent"))};
     },
     {ERROR_SUCCESS, ERROR_SUCCESS}},
    {"CreateVolatileOverPersistentOpensIt",
     [] {
         Key key;
         DWORD disposition = 0;
         // Gamma is persistent already. The option has no effect on an existing key, and the
         // restart shows that the open did not turn it volatile.
         RegCreateKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Test\\Gamma", 0, nullptr, REG_OPTION_VOLATILE, KEY_READ,
                        nullptr, key.Out(), &disposition);
         registry_testing::SimulateRestart();
         return Outcome{OpenCode(L"SOFTWARE\\Test\\Gamma"), disposition};
     },
     {ERROR_SUCCESS, REG_OPENED_EXISTING_KEY}},
};

// GoogleTest builds a new fixture object for each row, so machine_ is made and taken down with
// each case.
class RegistryCall : public ::testing::TestWithParam<CallCase> {
protected:
    // Runs after machine_ is constructed, so the tree is built under the test's root.
    void SetUp() override { BuildTree(); }

    platform::testing::TestMachineRoot machine_;
};

TEST_P(RegistryCall, GivesTheWin32Result) { EXPECT_EQ(GetParam().call(), GetParam().expected); }

// Names each test after its row instead of its index, so a failing call can be seen in the log and
// picked with a filter.
INSTANTIATE_TEST_SUITE_P(Store, RegistryCall, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CallCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace registry_key_test
}  // namespace platform
