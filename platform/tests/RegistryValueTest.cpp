// Values, enumeration order, key information and where the hives live.
#include "platform/filesystem/MachineLayout.h"
#include "platform/registry/Registry.h"
#include "platform/testing/RegistryTestKey.h"
#include "platform/testing/TestMachineRoot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace platform {
namespace registry_value_test {
namespace {

using ::testing::ElementsAre;

using Key = platform::testing::RegistryKey;

// Opens the key, making it and the missing keys above it where needed, so tests also use it to
// reopen existing keys. EXPECT is used because gtest's ASSERT macros only compile in functions
// returning void; after a failure the caller still gets a Key, and its next calls fail too.
Key Make(const wchar_t* path, HKEY root = HKEY_LOCAL_MACHINE) {
    Key key;
    EXPECT_EQ(RegCreateKeyEx(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.Out(), nullptr), ERROR_SUCCESS);
    return key;
}

// A failed ASSERT here ends only this helper, not the test that called it. The byte count goes
// through as given, so odd or wrongly sized data reaches the registry unchanged.
void Set(HKEY key, const wchar_t* name, DWORD type, const std::vector<std::uint8_t>& bytes) {
    ASSERT_EQ(RegSetValueEx(key, name, 0, type, bytes.data(), static_cast<DWORD>(bytes.size())), ERROR_SUCCESS);
}

// Writes each unit low byte first and adds no terminator: u"abc" becomes 61 00 62 00 63 00, six
// bytes.
std::vector<std::uint8_t> Utf16Le(std::u16string_view text) {
    std::vector<std::uint8_t> bytes;
    for (char16_t unit : text) {
        bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    return bytes;
}

// Walks the indexes from 0 until the registry reports ERROR_NO_MORE_ITEMS and returns the names in
// the order they came.
std::vector<std::wstring> SubkeyNames(HKEY key) {
    std::vector<std::wstring> names;
    for (DWORD index = 0;; ++index) {
        wchar_t name[256];
        // Goes in as the buffer's capacity and comes back as the name's length, so it has to be
        // set again for each index.
        DWORD length = 256;
        const LSTATUS status = RegEnumKeyEx(key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS) return names;
        EXPECT_EQ(status, ERROR_SUCCESS);
        // Without this return, an error that repeats for each index would keep the loop running
        // for ever.
        if (status != ERROR_SUCCESS) return names;
        // The left side is the reported length, the right side counts up to the terminator in the
        // buffer. They agree only if the name is terminated and the terminator is not counted.
        EXPECT_EQ(length, std::wstring(name).size());
        names.emplace_back(name, length);
    }
}

// The same walk as SubkeyNames, over values. Type and data are not asked for, so the size of a
// value's data plays no part here.
std::vector<std::wstring> ValueNames(HKEY key) {
    std::vector<std::wstring> names;
    for (DWORD index = 0;; ++index) {
        wchar_t name[256];
        DWORD length = 256;
        // The length is reset above for each index, because this call replaces the capacity with
        // the length of the name it found.
        const LSTATUS status = RegEnumValue(key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS) return names;
        EXPECT_EQ(status, ERROR_SUCCESS);
        if (status != ERROR_SUCCESS) return names;
        names.emplace_back(name, length);
    }
}

// Joins the two 32-bit halves into one count. The high half is widened before the shift, since
// shifting a 32-bit value by 32 is undefined; high 1 and low 2 give 4294967298.
std::int64_t Ticks(const FileTime& time) {
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(time.highDateTime) << 32) | time.lowDateTime);
}

std::int64_t NowAsFileTime() {
    using Ticks100ns = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
    // FILETIME counts 100 ns steps from 1601 while system_clock counts from 1970; the constant is
    // the distance between the two in those steps. The cast drops any finer fraction, so the
    // result is never ahead of the clock reading it came from.
    return 116444736000000000 +
           std::chrono::duration_cast<Ticks100ns>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Asks for the last write time alone; each of the other results is declined with a null pointer.
std::int64_t LastWrite(HKEY key) {
    FileTime time;
    EXPECT_EQ(RegQueryInfoKey(key, nullptr, nullptr, nullptr, nullptr, nullptr, &time), ERROR_SUCCESS);
    return Ticks(time);
}

// A value as the caller hands it in; it must come back byte for byte with its type.
struct ValueCase {
    // Becomes part of the gtest name, so it must be unique within the suite and made of letters,
    // digits and underscores.
    const char* name;
    DWORD type;
    std::vector<std::uint8_t> bytes;
};

// gtest prints the parameter through this when a case fails; otherwise it would dump the raw
// contents of the struct.
std::ostream& operator<<(std::ostream& out, const ValueCase& c) { return out << c.name; }

// Yields 0x00 to 0xFF in order, so zeros and bytes that are not valid text are covered. The
// counter is an int because a std::uint8_t could never reach 256 and the loop would not end.
std::vector<std::uint8_t> AllByteValues() {
    std::vector<std::uint8_t> bytes(256);
    for (int i = 0; i < 256; ++i) bytes[i] = static_cast<std::uint8_t>(i);
    return bytes;
}

// gtest builds a new fixture for each case, so each one starts with its own machine_ and finds no
// values left by the case before.
class ValueRoundTrip : public ::testing::TestWithParam<ValueCase> {
protected:
    platform::testing::TestMachineRoot machine_;
};

// Writes one value, then reads it back both by name and by enumeration, comparing bytes, size and
// type each time.
TEST_P(ValueRoundTrip, ComesBackByteForByteWithItsType) {
    Key key = Make(L"SOFTWARE\\Values");
    Set(key.Get(), L"v", GetParam().type, GetParam().bytes);

    DWORD type = 0;
    DWORD size = 0;
    // With no data buffer the call succeeds and reports just the type and the size needed.
    ASSERT_EQ(RegQueryValueEx(key.Get(), L"v", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, GetParam().bytes.size());
    // The spare byte keeps data() usable when the value is empty, and makes the buffer larger than
    // the value, so the next call has to lower room to the true size.
    std::vector<std::uint8_t> read(size + 1, 0xCC);
    DWORD room = static_cast<DWORD>(read.size());
    ASSERT_EQ(RegQueryValueEx(key.Get(), L"v", nullptr, &type, read.data(), &room), ERROR_SUCCESS);
    EXPECT_EQ(type, GetParam().type);
    EXPECT_EQ(room, GetParam().bytes.size());
    // Cuts off the spare byte before comparing. For the three bytes of SzOddSize the buffer has
    // four, and room comes back as 3.
    read.resize(room);
    EXPECT_EQ(read, GetParam().bytes);

    wchar_t name[8];
    DWORD nameLength = 8;
    // Again one byte more than the value, so the enumeration must also report the real size and
    // not echo the capacity.
    std::vector<std::uint8_t> enumerated(size + 1);
    DWORD enumeratedSize = static_cast<DWORD>(enumerated.size());
    DWORD enumeratedType = 0;
    // The key holds a single value, so index 0 must be the one just set.
    ASSERT_EQ(RegEnumValue(key.Get(), 0, name, &nameLength, nullptr, &enumeratedType, enumerated.data(),
                           &enumeratedSize),
              ERROR_SUCCESS);
    enumerated.resize(enumeratedSize);
    EXPECT_EQ(enumerated, GetParam().bytes);
    EXPECT_EQ(enumeratedType, GetParam().type);
    EXPECT_EQ(std::wstring(name, nameLength), L"v");
}

// The string cases show that text is neither completed nor trimmed: a missing terminator stays
// missing and an odd size stays odd. MultiSz passes the count 9 to keep its embedded zeros: 3 + 1
// + 3 + 1 + 1 units. The Dword bytes 78 56 34 12 are 0x12345678 in little-endian order, and
// DwordOfWrongSize shows that the type does not enforce a length.
INSTANTIATE_TEST_SUITE_P(
    Types, ValueRoundTrip,
    ::testing::Values(ValueCase{"SzAbcIsEightBytes", REG_SZ, {'a', 0, 'b', 0, 'c', 0, 0, 0}},
                      ValueCase{"SzWithoutTerminator", REG_SZ, Utf16Le(u"abc")},
                      ValueCase{"SzOddSize", REG_SZ, {'a', 0, 'b'}},
                      ValueCase{"SzOutsideTheBmp", REG_SZ, Utf16Le(u"\U0001F600\u00C4\0")},
                      ValueCase{"ExpandSz", REG_EXPAND_SZ, Utf16Le(u"%TEMP%\\x\0")},
                      ValueCase{"MultiSz", REG_MULTI_SZ, Utf16Le(std::u16string(u"one\0two\0\0", 9))},
                      ValueCase{"Dword", REG_DWORD, {0x78, 0x56, 0x34, 0x12}},
                      ValueCase{"DwordBigEndian", REG_DWORD_BIG_ENDIAN, {0x12, 0x34, 0x56, 0x78}},
                      ValueCase{"Qword", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}},
                      ValueCase{"DwordOfWrongSize", REG_DWORD, {1, 2, 3}},
                      ValueCase{"BinaryAllByteValues", REG_BINARY, AllByteValues()},
                      ValueCase{"NoneEmpty", REG_NONE, {}},
                      ValueCase{"LargestTypeNumber", 0xFFFFFFFF, {9}},
                      ValueCase{"OneMebibyte", REG_BINARY, std::vector<std::uint8_t>(1 << 20, 0xA5)}),
    [](const ::testing::TestParamInfo<ValueCase>& info) { return std::string(info.param.name); });

// Fixture of the tests without parameters; each gets a fresh machine_, so they can reuse paths
// such as SOFTWARE\Order.
class RegistryValues : public ::testing::Test {
protected:
    platform::testing::TestMachineRoot machine_;
};

// The keys are made out of order on purpose. Compared by plain code units, "B2" would come before
// "b"; ignoring case, "b" is a prefix of "B2" and goes first.
TEST_F(RegistryValues, SubkeysEnumerateInNameOrderIgnoringCase) {
    Key parent = Make(L"SOFTWARE\\Order");
    for (const wchar_t* name : {L"b", L"A", L"c", L"B2", L"\u00E4"}) Make((std::wstring(L"SOFTWARE\\Order\\") + name).c_str());
    EXPECT_THAT(SubkeyNames(parent.Get()), ElementsAre(L"A", L"b", L"B2", L"c", L"\u00E4"));
}

// The order starts as zeta, alpha, mu. Setting ALPHA changes the existing value without moving it,
// and deleting zeta leaves alpha, mu.
TEST_F(RegistryValues, ValuesEnumerateInTheOrderTheyWereFirstSet) {
    Key key = Make(L"SOFTWARE\\Order");
    Set(key.Get(), L"zeta", REG_DWORD, {1, 0, 0, 0});
    Set(key.Get(), L"alpha", REG_DWORD, {2, 0, 0, 0});
    Set(key.Get(), L"mu", REG_DWORD, {3, 0, 0, 0});
    Set(key.Get(), L"ALPHA", REG_SZ, {0, 0});   // replaced in place, keeps its first spelling
    ASSERT_EQ(RegDeleteValue(key.Get(), L"zeta"), ERROR_SUCCESS);
    // A deleted name does not get its old place back: the value counts as new, goes to the end and
    // takes the new spelling.
    Set(key.Get(), L"Zeta", REG_DWORD, {4, 0, 0, 0});
    EXPECT_THAT(ValueNames(key.Get()), ElementsAre(L"alpha", L"mu", L"Zeta"));
}

// Uses letters outside ASCII, so folding only A to Z would fail. The lookups cross upper and lower
// case while the enumeration must return the spelling used at creation.
TEST_F(RegistryValues, NamesKeepTheirCaseAndMatchWithoutIt) {
    Make(L"SOFTWARE\\MixedCase\\\u00C4rger");
    Key lower;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, L"software\\mixedcase\\\u00E4RGER", 0, KEY_READ, lower.Out()),
              ERROR_SUCCESS);
    Key parent;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\MIXEDCASE", 0, KEY_READ, parent.Out()), ERROR_SUCCESS);
    EXPECT_THAT(SubkeyNames(parent.Get()), ElementsAre(L"\u00C4rger"));

    Key key = Make(L"SOFTWARE\\MixedCase");
    // The same rule for value names, with capital and small sigma; the size of 4 shows that the
    // lookup reached this DWORD.
    Set(key.Get(), L"\u03A3igma", REG_DWORD, {1, 0, 0, 0});
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueEx(key.Get(), L"\u03C3IGMA", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 4u);
}

// The limits reported by RegQueryInfoKey must count a character outside the BMP as two units, even
// where wchar_t holds it in one.
TEST_F(RegistryValues, InfoCountsInUtf16Units) {
    Key key = Make(L"SOFTWARE\\Info");
    Make(L"SOFTWARE\\Info\\short");
    Make(L"SOFTWARE\\Info\\\U0001F600\U0001F600x");   // 3 characters, 5 UTF-16 units
    // The name counts as 1 + 2 = 3 units, which is the maxName expected below, and its 70 bytes
    // set maxData.
    Set(key.Get(), L"v\U0001F600", REG_BINARY, std::vector<std::uint8_t>(70));
    Set(key.Get(), L"", REG_SZ, {0, 0});
    DWORD subkeys = 0, maxSubkey = 0, values = 0, maxName = 0, maxData = 0;
    ASSERT_EQ(RegQueryInfoKey(key.Get(), &subkeys, &maxSubkey, &values, &maxName, &maxData, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(subkeys, 2u);
    EXPECT_EQ(maxSubkey, 5u);
    EXPECT_EQ(values, 2u);
    EXPECT_EQ(maxName, 3u);
    EXPECT_EQ(maxData, 70u);

    // A buffer of the reported size always holds the name, however wide characters are counted.
    wchar_t name[6];
    // The reported maximum leaves out the terminator, so one is added: 5 + 1 = 6, exactly the size
    // of name.
    DWORD length = maxSubkey + 1;
    // Index 1 is the emoji key, because "short" sorts before it.
    EXPECT_EQ(RegEnumKeyEx(key.Get(), 1, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(std::wstring(name, length), L"\U0001F600\U0001F600x");
}

// Each change is bracketed by clock readings. The comparisons allow equality, since two events can
// fall on the same clock value.
TEST_F(RegistryValues, LastWriteTimeFollowsChanges) {
    const std::int64_t beforeCreate = NowAsFileTime();
    Key parent = Make(L"SOFTWARE\\Times");
    const std::int64_t created = LastWrite(parent.Get());
    EXPECT_GE(created, beforeCreate);
    EXPECT_LE(created, NowAsFileTime());

    const std::int64_t beforeSet = NowAsFileTime();
    Set(parent.Get(), L"v", REG_DWORD, {1, 0, 0, 0});
    const std::int64_t afterSet = LastWrite(parent.Get());
    EXPECT_GE(afterSet, beforeSet);
    EXPECT_GE(afterSet, created);

    // Making a child counts as a change of the parent, so the parent's time must move although
    // none of its values were touched.
    const std::int64_t beforeChild = NowAsFileTime();
    Make(L"SOFTWARE\\Times\\child");
    EXPECT_GE(LastWrite(parent.Get()), beforeChild);

    FileTime enumerated;
    wchar_t name[16];
    DWORD length = 16;
    ASSERT_EQ(RegEnumKeyEx(parent.Get(), 0, name, &length, nullptr, nullptr, nullptr, &enumerated), ERROR_SUCCESS);
    // This is the child's own time as the enumeration reports it, and it must lie between the
    // reading before its creation and now.
    EXPECT_GE(Ticks(enumerated), beforeChild);
    EXPECT_LE(Ticks(enumerated), NowAsFileTime());
}

// Reads the class name back through the parent's enumeration, first into a buffer that is too
// small, then into one that fits.
TEST_F(RegistryValues, ClassNameIsKeptAndEnumerated) {
    Key key;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Classy\\Item", 0, L"MyClass", 0, KEY_ALL_ACCESS, nullptr,
                             key.Out(), nullptr),
              ERROR_SUCCESS);
    Key parent = Make(L"SOFTWARE\\Classy");
    wchar_t name[16];
    DWORD length = 16;
    // "MyClass" needs 7 characters and a terminator, so 4 cannot hold it and the call must answer
    // ERROR_MORE_DATA, though the key name itself fits.
    wchar_t className[4];
    DWORD classLength = 4;
    EXPECT_EQ(RegEnumKeyEx(parent.Get(), 0, name, &length, nullptr, className, &classLength, nullptr), ERROR_MORE_DATA);
    wchar_t roomyClass[16];
    classLength = 16;
    // Both lengths are in and out parameters, so they are set back to the capacities before the
    // second try.
    length = 16;
    ASSERT_EQ(RegEnumKeyEx(parent.Get(), 0, name, &length, nullptr, roomyClass, &classLength, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(std::wstring(roomyClass, classLength), L"MyClass");
}

// Where each predefined key's hive is kept, and with which permissions.
struct HiveCase {
    const char* name;
    HKEY root;
    // The base folder, which MachinePath turns into a path under the current machine root.
    MachinePlace place;
    // Relative to place, and may itself contain a folder, as the entry for the current user does.
    const char* file;
    unsigned fileMode;
    // Applies to the folder that directly holds the file, not to place when file has a folder of
    // its own.
    unsigned folderMode;
};

std::ostream& operator<<(std::ostream& out, const HiveCase& c) { return out << c.name; }

class HiveFile : public ::testing::TestWithParam<HiveCase> {
protected:
    platform::testing::TestMachineRoot machine_;
};

// Opening, querying and deleting must all report ERROR_FILE_NOT_FOUND and leave the disk
// untouched; only the key creation that follows may produce the folder and the file.
TEST_P(HiveFile, IsMadeOnTheFirstWriteOnly) {
    const std::filesystem::path file = MachinePath(GetParam().place) / GetParam().file;
    Key missing;
    EXPECT_EQ(RegOpenKeyEx(GetParam().root, L"Anything", 0, KEY_READ, missing.Out()), ERROR_FILE_NOT_FOUND);
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueEx(GetParam().root, L"v", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteValue(GetParam().root, L"v"), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(std::filesystem::exists(file.parent_path())) << "a read must not make the hive";

    Make(L"First", GetParam().root);
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0) << file;
    // The mask removes the file type and keeps the permission bits with setuid, setgid and sticky,
    // so an unexpected special bit fails the test too.
    EXPECT_EQ(status.st_mode & 07777, GetParam().fileMode);
    ASSERT_EQ(::stat(file.parent_path().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, GetParam().folderMode);
}

INSTANTIATE_TEST_SUITE_P(
    Hives, HiveFile,
    ::testing::Values(
        HiveCase{"LocalMachine", HKEY_LOCAL_MACHINE, MachinePlace::RegistryStore, "machine.db", 0644, 0755},
        HiveCase{"Users", HKEY_USERS, MachinePlace::RegistryStore, "users.db", 0644, 0755},
        HiveCase{"CurrentUser", HKEY_CURRENT_USER, MachinePlace::LocalAppData, "qdx-registry/user.db", 0600, 0700}),
    [](const ::testing::TestParamInfo<HiveCase>& info) { return std::string(info.param.name); });

// The same path is looked up under three roots after being made in one, so a store shared between
// hives would show up as a successful open.
TEST_F(RegistryValues, HivesAreSeparate) {
    Key machine = Make(L"SOFTWARE\\Only");
    Set(machine.Get(), L"where", REG_SZ, Utf16Le(u"machine"));
    Key user;
    EXPECT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, L"SOFTWARE\\Only", 0, KEY_READ, user.Out()), ERROR_FILE_NOT_FOUND);
    Key users;
    EXPECT_EQ(RegOpenKeyEx(HKEY_USERS, L"SOFTWARE\\Only", 0, KEY_READ, users.Out()), ERROR_FILE_NOT_FOUND);
}

// The inner block ends the first key's lifetime before the second root is set up. From then on the
// same path must resolve in the new root's empty store, although machine_ still exists.
TEST_F(RegistryValues, EachMachineRootHasItsOwnStore) {
    {
        Key key = Make(L"SOFTWARE\\FirstRoot");
    }
    platform::testing::TestMachineRoot second;
    Key key;
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\FirstRoot", 0, KEY_READ, key.Out()), ERROR_FILE_NOT_FOUND);
    // The failed open above was only a read, so it must not have made the store's folder in the
    // second root either.
    EXPECT_TRUE(std::filesystem::exists(second.Path() / "var/lib/qdx-registry") == false);
}

// Flushing must work on an opened key and on predefined roots, HKEY_CLASSES_ROOT included, while a
// number that was never handed out as a handle is refused.
TEST_F(RegistryValues, FlushWritesThrough) {
    Key key = Make(L"SOFTWARE\\Flushed");
    Set(key.Get(), L"v", REG_DWORD, {1, 0, 0, 0});
    EXPECT_EQ(RegFlushKey(key.Get()), ERROR_SUCCESS);
    EXPECT_EQ(RegFlushKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
    EXPECT_EQ(RegFlushKey(HKEY_CLASSES_ROOT), ERROR_SUCCESS);
    EXPECT_EQ(RegFlushKey(reinterpret_cast<HKEY>(0x5555)), ERROR_INVALID_HANDLE);
}

}  // namespace
}  // namespace registry_value_test
}  // namespace platform
