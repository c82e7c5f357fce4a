/*
 * Checks a registry key wrapper from two sides: what it writes is read back as raw bytes from the
 * store, and what it must refuse is planted there raw. CRegKey forwards to an implementation
 * object that can be passed in and shared, which lets the tests set a delete-on-close mark, watch
 * two wrappers share one key, or replace the raw value layer. A wrapper holds one key at a time,
 * so many tests create a deep path first and then move the same object to the parent. The fixtures
 * own a TestMachineRoot that lasts longer than the keys in a test body.
 */
#include "InstallCore/src/Utility/Registry/CRegKey.h"

#include "InstallCore/tests/Utility/Registry/RegistryTestSupport.h"
#include "core-tech-mini/tests/RegKeyChangeTests.h"
#include "platform/testing/TestMachineRoot.h"

#include <gtest/gtest.h>

#include <ostream>
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using InstallCore::CRegKey;
using InstallCore::GUID;
using platform::DWORD;
using platform::HKEY_LOCAL_MACHINE;
using platform::KEY_ALL_ACCESS;
using platform::KEY_WOW64_32KEY;
using platform::KEY_WOW64_64KEY;
using platform::LSTATUS;
using registry_test::KeyExists;
using registry_test::ReadRaw;
using registry_test::Utf16Sz;
using registry_test::WriteRaw;

// The wrapper and the raw helpers both use this path, so a value written through one can be
// checked through the other.
constexpr wchar_t kTestKey[] = L"Software\\QdxRegKeyTest";
// This is 87, the answer to a missing key or a null argument; kInvalidData is 13, the answer to
// data of the wrong type or shape.
constexpr LSTATUS kInvalidParameter = platform::ERROR_INVALID_PARAMETER;
constexpr LSTATUS kInvalidData = platform::ERROR_INVALID_DATA;

class CRegKeyTest : public ::testing::Test {
protected:
    // Creates the key or opens the existing one, and replaces whatever key the object held before.
    // It returns void because ASSERT_EQ needs that; a failure leaves this helper but not the
    // calling test.
    void OpenTestKey(CRegKey& key) {
        ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, kTestKey, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY), 0);
    }

    // The tests rely on a store without leftovers: CreateReportsTheDispositionAlsoOnFailure
    // expects kTestKey to be new although other tests create it and leave it there.
    platform::testing::TestMachineRoot machine_;
};

// Every operation that needs a held key answers 87 without one, and never reaches the store.
struct NoKeyCase {
    // Doubles as the test name, so it must be a valid identifier and unique within the table.
    const char* operation;
    std::function<LSTATUS(CRegKey&)> call;
};

// GoogleTest finds this by argument type. Without it a failure would print the raw bytes of the
// row, including those of the std::function.
void PrintTo(const NoKeyCase& row, std::ostream* out) { *out << row.operation; }

class CRegKeyWithoutKey : public ::testing::TestWithParam<NoKeyCase> {
protected:
    platform::testing::TestMachineRoot machine_;
};

TEST_P(CRegKeyWithoutKey, AnswersInvalidParameter) {
    // A default-made object holds no key, which is the state under test.
    CRegKey key;
    EXPECT_EQ(GetParam().call(key), kInvalidParameter) << GetParam().operation;
}

// The lambdas in the table capture nothing, so the outputs they pass by reference or pointer need
// static storage.
DWORD g_dword = 0;
std::uint64_t g_qword = 0;
wchar_t g_text[16];
DWORD g_size = sizeof g_text;
std::uint8_t g_descriptor[20] = {1, 0, 0, 0x80};

// The arguments are chosen to be acceptable in themselves. A null name or descriptor also gives
// 87, so passing one here would let a row succeed without testing the missing key.
INSTANTIATE_TEST_SUITE_P(
    Operations, CRegKeyWithoutKey,
    ::testing::Values(
        NoKeyCase{"QueryDWORDValue", [](CRegKey& k) { return k.QueryDWORDValue(L"v", g_dword); }},
        NoKeyCase{"QueryQWORDValue", [](CRegKey& k) { return k.QueryQWORDValue(L"v", g_qword); }},
        NoKeyCase{"QueryBinaryValue", [](CRegKey& k) { DWORD n = 16; return k.QueryBinaryValue(L"v", g_text, &n); }},
        NoKeyCase{"QueryStringValue", [](CRegKey& k) { DWORD n = 16; return k.QueryStringValue(L"v", g_text, &n); }},
        NoKeyCase{"Flush", [](CRegKey& k) { return k.Flush(); }},
        NoKeyCase{"GetKeySecurity", [](CRegKey& k) { return k.GetKeySecurity(4, g_descriptor, &g_size); }},
        NoKeyCase{"SetKeySecurity", [](CRegKey& k) { return k.SetKeySecurity(4, g_descriptor); }},
        NoKeyCase{"EnumKey", [](CRegKey& k) { DWORD n = 16; return k.EnumKey(0, g_text, &n); }},
        NoKeyCase{"NotifyChangeKeyValue", [](CRegKey& k) { return k.NotifyChangeKeyValue(true, 1, -1); }},
        NoKeyCase{"DeleteSubKey", [](CRegKey& k) { return k.DeleteSubKey(L"x"); }},
        NoKeyCase{"RecurseDeleteKey", [](CRegKey& k) { return k.RecurseDeleteKey(L"x"); }},
        NoKeyCase{"DeleteValue", [](CRegKey& k) { return k.DeleteValue(L"v"); }}),
    [](const ::testing::TestParamInfo<NoKeyCase>& info) { return std::string(info.param.operation); });

// The raw read has no check for a held key, unlike the typed operations. The call goes on to the
// store, which answers with its own handle error instead of 87.
TEST_F(CRegKeyTest, RawQueryWithoutKeyReturnsTheStoresHandleError) {
    CRegKey key;
    DWORD type = 0;
    DWORD size = 4;
    std::uint8_t data[4];
    EXPECT_EQ(key.QueryValue(L"v", &type, data, &size), platform::ERROR_INVALID_HANDLE);
}

// Writes through the typed setters and compares type and bytes in the store, so a mistake made
// alike in a setter and its reader cannot hide.
TEST_F(CRegKeyTest, TypedValuesAreStoredWithWindowsBytes) {
    CRegKey key;
    OpenTestKey(key);
    ASSERT_EQ(key.SetDWORDValue(L"dword", 0x11223344u), 0);
    ASSERT_EQ(key.SetQWORDValue(L"qword", 0x1122334455667788ull), 0);
    ASSERT_EQ(key.SetStringValue(L"sz", L"abc"), 0);
    ASSERT_EQ(key.SetStringValue(L"expand", L"%TEMP%", platform::REG_EXPAND_SZ), 0);
    // The literal's own closing NUL ends the list: a, NUL, b, c, NUL, NUL is six units, stored as
    // 12 bytes.
    ASSERT_EQ(key.SetMultiStringValue(L"multi", L"a\0bc\0"), 0);
    const std::uint8_t binary[] = {0, 1, 2, 0xFF};
    ASSERT_EQ(key.SetBinaryValue(L"binary", binary, sizeof binary), 0);

    // Numbers are stored with the lowest byte first, so 0x11223344 becomes 44 33 22 11. Text is
    // stored as two-byte units with its NUL.
    const struct {
        const wchar_t* name;
        DWORD type;
        std::vector<std::uint8_t> bytes;
    } expected[] = {
        {L"dword", platform::REG_DWORD, {0x44, 0x33, 0x22, 0x11}},
        {L"qword", platform::REG_QWORD, {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}},
        {L"sz", platform::REG_SZ, Utf16Sz(u"abc")},
        {L"expand", platform::REG_EXPAND_SZ, Utf16Sz(u"%TEMP%")},
        {L"multi", platform::REG_MULTI_SZ, {'a', 0, 0, 0, 'b', 0, 'c', 0, 0, 0, 0, 0}},
        {L"binary", platform::REG_BINARY, {0, 1, 2, 0xFF}},
    };
    for (const auto& value : expected) {
        const auto raw = ReadRaw(kTestKey, value.name);
        // Must stop the test here, because the next lines read through the optional.
        ASSERT_TRUE(raw.has_value()) << value.name;
        EXPECT_EQ(raw->type, value.type) << value.name;
        EXPECT_EQ(raw->data, value.bytes) << value.name;
    }
    // Three letters and the NUL make four units of two bytes. Copying the wchar_t text as it
    // stands would give 16 bytes, since wchar_t has four bytes on this platform.
    EXPECT_EQ(ReadRaw(kTestKey, L"sz")->data.size(), 8u);
}

TEST_F(CRegKeyTest, TypedValuesReadBack) {
    CRegKey key;
    OpenTestKey(key);
    // Both numbers have their top bit set, so a sign extension or a cut to fewer bits would show.
    ASSERT_EQ(key.SetDWORDValue(L"dword", 0xFFFFFFFFu), 0);
    ASSERT_EQ(key.SetQWORDValue(L"qword", 0x8000000000000001ull), 0);
    ASSERT_EQ(key.SetStringValue(L"sz", L"Grüße \U0001F600"), 0);
    ASSERT_EQ(key.SetMultiStringValue(L"multi", L"one\0two\0"), 0);

    DWORD dword = 0;
    EXPECT_EQ(key.QueryDWORDValue(L"dword", dword), 0);
    EXPECT_EQ(dword, 0xFFFFFFFFu);
    std::uint64_t qword = 0;
    EXPECT_EQ(key.QueryQWORDValue(L"qword", qword), 0);
    EXPECT_EQ(qword, 0x8000000000000001ull);

    wchar_t text[32] = {};
    DWORD chars = 32;
    EXPECT_EQ(key.QueryStringValue(L"sz", text, &chars), 0);
    EXPECT_STREQ(text, L"Grüße \U0001F600");
    // Five letters, a space, two units for the emoji and the NUL make 9, while the text takes up
    // just 8 wchar_t elements. The count is therefore not the string length plus one when such
    // characters occur.
    EXPECT_EQ(chars, 9u) << "UTF-16 units with the NUL: the emoji is a surrogate pair";

    wchar_t multi[32] = {};
    chars = 32;
    EXPECT_EQ(key.QueryMultiStringValue(L"multi", multi, &chars), 0);
    EXPECT_EQ(chars, 9u);
    // The lengths are given explicitly because a plain pointer would end the comparison at the
    // first NUL. The count of 9 covers both texts, their NULs and the closing one: 3+1+3+1+1.
    EXPECT_EQ(std::wstring(multi, 9), std::wstring(L"one\0two\0\0", 9));
}

TEST_F(CRegKeyTest, EmptyWritesFollowTheWindowsRules) {
    CRegKey key;
    OpenTestKey(key);
    const std::uint8_t byte = 1;
    // The raw write refuses a zero length even with a good pointer, and a null pointer with a
    // length. Neither attempt may leave a value behind.
    EXPECT_EQ(key.SetValue(L"zero", platform::REG_BINARY, &byte, 0), kInvalidParameter);
    EXPECT_EQ(key.SetValue(L"null", platform::REG_BINARY, nullptr, 4), kInvalidParameter);
    EXPECT_FALSE(ReadRaw(kTestKey, L"zero").has_value());
    EXPECT_FALSE(ReadRaw(kTestKey, L"null").has_value());

    // Empty text is still written with its NUL, two bytes, so it does not fall under the
    // zero-length refusal above.
    EXPECT_EQ(key.SetStringValue(L"empty", L""), 0);
    EXPECT_EQ(ReadRaw(kTestKey, L"empty")->data, (std::vector<std::uint8_t>{0, 0}));

    // Null text is refused with 13, not with the 87 that the raw write gives for null data.
    // Callers that tell the codes apart depend on this.
    EXPECT_EQ(key.SetStringValue(L"nulltext", nullptr), kInvalidData);
    EXPECT_EQ(key.SetMultiStringValue(L"nullmulti", nullptr), kInvalidData);
    // An empty list is a single NUL, not the pair that ends a list with entries.
    EXPECT_EQ(key.SetMultiStringValue(L"emptymulti", L""), 0);
    EXPECT_EQ(ReadRaw(kTestKey, L"emptymulti")->data, (std::vector<std::uint8_t>{0, 0}));
}

// A caller that ignores the status must not see a usable length, so these failing string reads set
// the count to zero. The numeric and binary reads at the end show which check comes first.
TEST_F(CRegKeyTest, StringReadsReportMismatchAndShortBuffersWithCountZero) {
    CRegKey key;
    OpenTestKey(key);
    ASSERT_EQ(key.SetDWORDValue(L"dword", 7), 0);
    ASSERT_EQ(key.SetStringValue(L"long", L"0123456789"), 0);

    wchar_t text[8] = {L'x'};
    DWORD chars = 8;
    EXPECT_EQ(key.QueryStringValue(L"dword", text, &chars), kInvalidData);
    EXPECT_EQ(chars, 0u);

    // Set again before each read, because the failed call before it has left zero here. The text
    // needs 11 characters including the NUL, so 8 are too few.
    chars = 8;
    EXPECT_EQ(key.QueryStringValue(L"long", text, &chars), platform::ERROR_MORE_DATA);
    EXPECT_EQ(chars, 0u);

    chars = 8;
    EXPECT_EQ(key.QueryStringValue(L"missing", text, &chars), platform::ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(chars, 0u);

    chars = 0;
    EXPECT_EQ(key.QueryStringValue(L"long", nullptr, &chars), 0);
    EXPECT_EQ(chars, 11u) << "a null buffer asks for the size needed";

    // One letter and the NUL are 4 bytes, exactly the size of a DWORD. The value passes the size
    // check and is refused for its type, whereas the 22 bytes of "long" do not get that far.
    ASSERT_EQ(key.SetStringValue(L"short", L"a"), 0);
    DWORD dword = 0;
    EXPECT_EQ(key.QueryDWORDValue(L"short", dword), kInvalidData);
    EXPECT_EQ(key.QueryDWORDValue(L"long", dword), platform::ERROR_MORE_DATA) << "the size is checked first";
    // Four bytes fit into a 64-bit number and into the 16-byte buffer below, so both reads fail on
    // the type and not on the size.
    std::uint64_t qword = 0;
    EXPECT_EQ(key.QueryQWORDValue(L"dword", qword), kInvalidData);
    std::uint8_t bytes[16];
    DWORD size = sizeof bytes;
    EXPECT_EQ(key.QueryBinaryValue(L"dword", bytes, &size), kInvalidData);
}

// Malformed string data from the store: each row is stored raw and must be refused with 13.
struct MalformedStringCase {
    const char* name;
    DWORD type;
    std::vector<std::uint8_t> data;
    // Selects the reader: the multi-string one when true, the plain string one when false.
    bool multi;
};

void PrintTo(const MalformedStringCase& row, std::ostream* out) { *out << row.name; }

class CRegKeyMalformedString : public ::testing::TestWithParam<MalformedStringCase> {
protected:
    platform::testing::TestMachineRoot machine_;
};

TEST_P(CRegKeyMalformedString, IsInvalidData) {
    // Stored past the typed setters, because those always end text with a NUL and would not
    // produce these bytes.
    WriteRaw(kTestKey, L"value", GetParam().type, GetParam().data);
    CRegKey key;
    ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, kTestKey, platform::KEY_READ), 0);
    // Larger than the data of any row, so a refusal cannot be due to a short buffer.
    wchar_t text[16] = {};
    DWORD chars = 16;
    const LSTATUS status = GetParam().multi ? key.QueryMultiStringValue(L"value", text, &chars)
                                            : key.QueryStringValue(L"value", text, &chars);
    EXPECT_EQ(status, kInvalidData);
    EXPECT_EQ(chars, 0u);
}

// Sizes of 3, 5 and 1 bytes cannot be whole two-byte units. Text must end in a NUL, and a list in
// two, so "a" with a single NUL is a good string but a bad list. In the last row the bytes form a
// proper list and the type alone is wrong.
INSTANTIATE_TEST_SUITE_P(
    Rows, CRegKeyMalformedString,
    ::testing::Values(
        MalformedStringCase{"OddSize", platform::REG_SZ, {'a', 0, 0}, false},
        MalformedStringCase{"NoTerminator", platform::REG_SZ, {'a', 0, 'b', 0}, false},
        MalformedStringCase{"MultiOddSize", platform::REG_MULTI_SZ, {'a', 0, 0, 0, 0}, true},
        MalformedStringCase{"MultiSingleNul", platform::REG_MULTI_SZ, {'a', 0, 0, 0}, true},
        MalformedStringCase{"MultiOneByte", platform::REG_MULTI_SZ, {0}, true},
        MalformedStringCase{"MultiNoTerminator", platform::REG_MULTI_SZ, {'a', 0, 'b', 0}, true},
        MalformedStringCase{"MultiWrongType", platform::REG_SZ, {'a', 0, 0, 0, 0, 0}, true}),
    [](const ::testing::TestParamInfo<MalformedStringCase>& info) { return std::string(info.param.name); });

// A value with no bytes at all is accepted, unlike text without a terminator. The count is 0 here,
// not the 1 a stored NUL would give, and the reader has to write the terminator itself; the x in
// the buffer shows that it does.
TEST_F(CRegKeyTest, EmptyStringValueReadsAsEmptyText) {
    WriteRaw(kTestKey, L"empty", platform::REG_SZ, {});
    CRegKey key;
    ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, kTestKey, platform::KEY_READ), 0);
    wchar_t text[4] = {L'x', L'y', 0, 0};
    DWORD chars = 4;
    EXPECT_EQ(key.QueryStringValue(L"empty", text, &chars), 0);
    EXPECT_EQ(chars, 0u);
    EXPECT_EQ(text[0], L'\0');
}

// Capacity 1 is below the two-character minimum and gets a different code from a buffer that is
// merely too short for the stored text. The caller's count also stays 1, where the failing plain
// string reads above set it to 0.
TEST_F(CRegKeyTest, MultiStringNeedsRoomForTwoCharacters) {
    CRegKey key;
    OpenTestKey(key);
    ASSERT_EQ(key.SetMultiStringValue(L"multi", L"a\0"), 0);
    wchar_t text[2] = {};
    DWORD chars = 1;
    EXPECT_EQ(key.QueryMultiStringValue(L"multi", text, &chars), platform::ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(chars, 1u) << "the count is left alone when the buffer is refused up front";
}

TEST_F(CRegKeyTest, GuidValuesUseTheBracedUpperCaseForm) {
    CRegKey key;
    OpenTestKey(key);
    // The letters in the digits make the case of the stored text visible. The first three fields
    // are printed as numbers, then come two bytes, a dash and the last six.
    const GUID guid{0x0A1B2C3Du, 0x4E5F, 0x6071, {0x82, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8, 0xF9}};
    ASSERT_EQ(key.SetGUIDValue(L"guid", guid), 0);
    EXPECT_EQ(ReadRaw(kTestKey, L"guid")->data, Utf16Sz(u"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}"));

    GUID read;
    EXPECT_EQ(key.QueryGUIDValue(L"guid", read), 0);
    EXPECT_EQ(read, guid);
}

TEST_F(CRegKeyTest, GuidReadRefusesTextsThatAreNoGuid) {
    CRegKey key;
    OpenTestKey(key);
    ASSERT_EQ(key.SetStringValue(L"digits", L"1234"), 0);
    ASSERT_EQ(key.SetStringValue(L"braced", L"{1234}"), 0);
    // Starts with no zero field, so the comparison with GUID{} proves that a failed read clears
    // the result.
    GUID read{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    EXPECT_EQ(key.QueryGUIDValue(L"digits", read), kInvalidData);
    EXPECT_EQ(read, GUID{});
    // Each failed read has cleared the result, so it is made non-zero again; otherwise the next
    // check would pass even if nothing were written.
    read.Data1 = 9;
    EXPECT_EQ(key.QueryGUIDValue(L"braced", read), kInvalidData);
    EXPECT_EQ(read, GUID{});
    read.Data1 = 9;
    EXPECT_EQ(key.QueryGUIDValue(L"missing", read), platform::ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(read, GUID{});
}

TEST_F(CRegKeyTest, CreateReportsTheDispositionAlsoOnFailure) {
    CRegKey key;
    // 99 is neither of the two real answers, so an output that is not written would be noticed.
    DWORD disposition = 99;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, kTestKey, nullptr, 0, KEY_ALL_ACCESS, nullptr, &disposition), 0);
    EXPECT_EQ(disposition, platform::REG_CREATED_NEW_KEY);
    CRegKey again;
    ASSERT_EQ(again.Create(HKEY_LOCAL_MACHINE, kTestKey, nullptr, 0, KEY_ALL_ACCESS, nullptr, &disposition), 0);
    EXPECT_EQ(disposition, platform::REG_OPENED_EXISTING_KEY);

    // A non-volatile key under a volatile one cannot exist.
    CRegKey volatileKey;
    // The parent is volatile, which makes the plain child below an error.
    ASSERT_EQ(volatileKey.Create(HKEY_LOCAL_MACHINE, L"Software\\QdxVolatile", nullptr,
                                 platform::REG_OPTION_VOLATILE, KEY_ALL_ACCESS),
              0);
    CRegKey child;
    disposition = 99;
    EXPECT_NE(child.Create(HKEY_LOCAL_MACHINE, L"Software\\QdxVolatile\\Child", nullptr, 0, KEY_ALL_ACCESS, nullptr,
                           &disposition),
              0);
    // A failed create still writes the output: 0 stands for neither created nor opened.
    EXPECT_EQ(disposition, 0u);
}

// Open has to obtain the new key before it lets go of the old one. Closing first would leave the
// object without a key after a failed open.
TEST_F(CRegKeyTest, FailedOpenKeepsTheHeldKey) {
    CRegKey key;
    OpenTestKey(key);
    ASSERT_EQ(key.SetDWORDValue(L"v", 5), 0);
    EXPECT_EQ(key.Open(HKEY_LOCAL_MACHINE, L"Software\\QdxMissing\\Key"), platform::ERROR_FILE_NOT_FOUND);
    DWORD value = 0;
    EXPECT_EQ(key.QueryDWORDValue(L"v", value), 0);
    EXPECT_EQ(value, 5u);
}

TEST_F(CRegKeyTest, OpenDeletesAKeyMarkedDeleteOnCloseBeforeTakingTheNewOne) {
    // The test keeps its own pointer to the implementation, since the mark is set there and not
    // through CRegKey.
    auto impl = std::make_shared<InstallCore::internal::CRegKeyImpl>();
    CRegKey key(impl);
    // Creating the child first and the parent second leaves the object on a key that has a subkey,
    // so the deletion has to take the whole tree.
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, L"Software\\QdxDoomed\\Child", nullptr, 0, KEY_ALL_ACCESS), 0);
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, L"Software\\QdxDoomed", nullptr, 0, KEY_ALL_ACCESS), 0);
    ASSERT_EQ(key.SetDWORDValue(L"v", 1), 0);
    impl->SetDeleteOnClose(true);
    EXPECT_TRUE(impl->GetDeleteOnClose());

    EXPECT_EQ(key.Open(HKEY_LOCAL_MACHINE, L"Software"), 0);
    // The mark belongs to the old key. Were it to stay set, closing the object would delete
    // Software as well.
    EXPECT_FALSE(impl->GetDeleteOnClose());
    EXPECT_FALSE(KeyExists(L"Software\\QdxDoomed"));
    EXPECT_TRUE(KeyExists(L"Software"));
}

// The implementation outlives the wrapper here, so the cleanup must come from the CRegKey
// destructor and not from the last shared pointer going away.
TEST_F(CRegKeyTest, DestructionClosesAndHonoursDeleteOnClose) {
    auto impl = std::make_shared<InstallCore::internal::CRegKeyImpl>();
    {
        CRegKey key(impl);
        ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, L"Software\\QdxTemporary\\Deep\\Deeper", nullptr, 0,
                             KEY_ALL_ACCESS),
                  0);
        ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, L"Software\\QdxTemporary", nullptr, 0, KEY_ALL_ACCESS), 0);
        impl->SetDeleteOnClose(true);
    }
    EXPECT_FALSE(KeyExists(L"Software\\QdxTemporary"));
    EXPECT_FALSE(impl->GetDeleteOnClose());
    DWORD value = 0;
    EXPECT_EQ(impl->QueryDWORDValue(L"v", value), kInvalidParameter) << "the shared implementation holds no key";
}

// Sharing the implementation does not count users of the key. The first wrapper to be destroyed
// closes it, and the other then answers 87 as if it had never opened one.
TEST_F(CRegKeyTest, TheFirstOfTwoSharingObjectsClosesTheKeyForBoth) {
    auto impl = std::make_shared<InstallCore::internal::CRegKeyImpl>();
    // Holds no key of its own making; the write below works because the first wrapper opened one
    // in the shared implementation.
    auto second = std::make_unique<CRegKey>(impl);
    {
        CRegKey first(impl);
        OpenTestKey(first);
        ASSERT_EQ(second->SetDWORDValue(L"v", 3), 0);
    }
    DWORD value = 0;
    EXPECT_EQ(second->QueryDWORDValue(L"v", value), kInvalidParameter);
}

TEST_F(CRegKeyTest, DetachAndAttachMoveTheHandleWithoutClosingIt) {
    InstallCore::internal::CRegKeyImpl source;
    ASSERT_EQ(source.Create(HKEY_LOCAL_MACHINE, kTestKey, nullptr, 0, KEY_ALL_ACCESS), 0);
    source.SetDeleteOnClose(true);
    // The handle now belongs to the caller, who has to close it or attach it elsewhere. Detaching
    // also drops the mark, so the key is no longer deleted by whoever closes it.
    const platform::HKEY handle = source.Detach();
    ASSERT_NE(handle, nullptr);
    EXPECT_FALSE(source.GetDeleteOnClose());
    EXPECT_EQ(source.Flush(), kInvalidParameter);

    InstallCore::internal::CRegKeyImpl target;
    // The target takes over the closing of the handle.
    target.Attach(handle);
    EXPECT_EQ(target.SetDWORDValue(L"v", 8), 0);
    EXPECT_EQ(target.Close(), 0);
    EXPECT_TRUE(KeyExists(kTestKey)) << "the detached key lost its delete-on-close mark";
    EXPECT_EQ(target.Close(), 0) << "closing with no key held is harmless";
}

TEST_F(CRegKeyTest, EnumKeyListsSubkeysThenNoMoreItems) {
    CRegKey key;
    // Both creates move the object to the subkey; OpenTestKey then brings it back to the parent
    // that is listed.
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, L"Software\\QdxRegKeyTest\\Alpha", nullptr, 0, KEY_ALL_ACCESS), 0);
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, L"Software\\QdxRegKeyTest\\Beta", nullptr, 0, KEY_ALL_ACCESS), 0);
    OpenTestKey(key);
    std::vector<std::wstring> names;
    for (DWORD index = 0;; ++index) {
        wchar_t name[256];
        // Has to be set for each call: on entry it is the buffer size, on return the length of the
        // name without its NUL, 5 for Alpha.
        DWORD length = 256;
        platform::FileTime time;
        // The time is asked for once and left out afterwards, which shows that this output is
        // optional.
        const LSTATUS status = key.EnumKey(index, name, &length, index == 0 ? &time : nullptr);
        if (status != 0) {
            EXPECT_EQ(status, platform::ERROR_NO_MORE_ITEMS);
            break;
        }
        names.emplace_back(name, length);
    }
    // Sorted so that the test does not depend on the order in which the subkeys are listed.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::wstring>{L"Alpha", L"Beta"}));
}

TEST_F(CRegKeyTest, DeleteValueAndSubKey) {
    CRegKey key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, L"Software\\QdxRegKeyTest\\Child\\Grandchild", nullptr, 0,
                         KEY_ALL_ACCESS),
              0);
    OpenTestKey(key);
    ASSERT_EQ(key.SetDWORDValue(L"v", 1), 0);
    EXPECT_EQ(key.DeleteValue(L"v"), 0);
    EXPECT_FALSE(ReadRaw(kTestKey, L"v").has_value());
    // Null names are refused before anything is deleted.
    EXPECT_EQ(key.DeleteValue(nullptr), kInvalidParameter);
    EXPECT_EQ(key.DeleteSubKey(nullptr), kInvalidParameter);
    EXPECT_EQ(key.DeleteSubKey(L"Child"), platform::ERROR_ACCESS_DENIED) << "a key with subkeys stays";
    // The name may be a path below the held key. Removing the grandchild first leaves Child
    // without subkeys, so the same call that was just denied now succeeds.
    EXPECT_EQ(key.DeleteSubKey(L"Child\\Grandchild"), 0);
    EXPECT_EQ(key.DeleteSubKey(L"Child"), 0);
    EXPECT_FALSE(KeyExists(L"Software\\QdxRegKeyTest\\Child"));
}

// The same path exists in both views, with 1 in the 64-bit one and 2 in the 32-bit one.
// DeleteSubKey takes no view argument, so it has to use the one the handle was opened with;
// otherwise the wrong copy would go.
TEST_F(CRegKeyTest, DeleteSubKeyUsesTheViewTheKeyWasOpenedIn) {
    WriteRaw(L"Software\\QdxViewed", L"v", platform::REG_DWORD, {1, 0, 0, 0}, KEY_WOW64_64KEY);
    WriteRaw(L"Software\\QdxViewed", L"v", platform::REG_DWORD, {2, 0, 0, 0}, KEY_WOW64_32KEY);
    // Proves that the second write went to the redirected place and did not overwrite the first.
    ASSERT_TRUE(KeyExists(L"Software\\WOW6432Node\\QdxViewed"));

    CRegKey software;
    ASSERT_EQ(software.Open(HKEY_LOCAL_MACHINE, L"Software", KEY_ALL_ACCESS | KEY_WOW64_32KEY), 0);
    EXPECT_EQ(software.DeleteSubKey(L"QdxViewed"), 0);
    EXPECT_FALSE(KeyExists(L"Software\\QdxViewed", KEY_WOW64_32KEY));
    EXPECT_TRUE(KeyExists(L"Software\\QdxViewed", KEY_WOW64_64KEY));
}

TEST_F(CRegKeyTest, RecurseDeleteKeyRemovesAThreeLevelTree) {
    CRegKey key;
    // One create makes the missing keys along the whole path. The branches differ in depth and
    // number of children, so a walk that skips a sibling or stops a level early would leave keys
    // behind.
    for (const wchar_t* path : {L"Software\\QdxTree\\A\\A1\\A11", L"Software\\QdxTree\\A\\A2",
                                L"Software\\QdxTree\\B\\B1\\B11"}) {
        ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, path, nullptr, 0, KEY_ALL_ACCESS), 0);
        ASSERT_EQ(key.SetStringValue(L"leaf", path), 0);
    }
    // A sibling of the deleted branches, there to show that the deletion stays below the named
    // key.
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, L"Software\\QdxTree\\Keep", nullptr, 0, KEY_ALL_ACCESS), 0);
    ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, L"Software\\QdxTree", KEY_ALL_ACCESS), 0);

    EXPECT_EQ(key.RecurseDeleteKey(L"A"), 0);
    EXPECT_EQ(key.RecurseDeleteKey(L"B"), 0);
    EXPECT_FALSE(KeyExists(L"Software\\QdxTree\\A"));
    EXPECT_FALSE(KeyExists(L"Software\\QdxTree\\B"));
    EXPECT_TRUE(KeyExists(L"Software\\QdxTree\\Keep"));
}

// With an empty name there is no subkey to look for, so the call works on the held key, subkeys
// included. A caller that builds the name must not let it become empty by accident.
TEST_F(CRegKeyTest, RecurseDeleteKeyOfAnEmptyNameRemovesTheHeldKeyItself) {
    CRegKey key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, L"Software\\QdxWhole\\X\\Y", nullptr, 0, KEY_ALL_ACCESS), 0);
    ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, L"Software\\QdxWhole", KEY_ALL_ACCESS), 0);
    EXPECT_EQ(key.RecurseDeleteKey(L""), 0);
    EXPECT_FALSE(KeyExists(L"Software\\QdxWhole"));
}

TEST_F(CRegKeyTest, RecurseDeleteKeyReturnsTheOpenErrorAndKeepsTheTree) {
    // Only the 64-bit view holds the tree, so opening it through a 32-bit handle fails.
    CRegKey key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, L"Software\\QdxOneView\\Child", nullptr, 0,
                         KEY_ALL_ACCESS | KEY_WOW64_64KEY),
              0);
    // Creates Software in the 32-bit view as a side effect, so that the open in the next step
    // succeeds and the failure comes from the missing tree.
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, L"Software\\QdxOther", nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY), 0);
    ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, L"Software", KEY_ALL_ACCESS | KEY_WOW64_32KEY), 0);
    EXPECT_EQ(key.RecurseDeleteKey(L"QdxOneView"), platform::ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(KeyExists(L"Software\\QdxOneView\\Child"));
}

TEST_F(CRegKeyTest, KeySecurityIsPassedThrough) {
    CRegKey key;
    OpenTestKey(key);
    // Null arguments are answered with 87 in both directions, for the descriptor as well as for
    // the size.
    EXPECT_EQ(key.SetKeySecurity(platform::DACL_SECURITY_INFORMATION, nullptr), kInvalidParameter);
    std::uint8_t descriptor[64];
    EXPECT_EQ(key.GetKeySecurity(platform::DACL_SECURITY_INFORMATION, descriptor, nullptr), kInvalidParameter);

    // A self-relative descriptor with no owner, group or lists: revision 1, control SE_SELF_RELATIVE.
    const std::uint8_t empty[20] = {1, 0, 0x00, 0x80};
    ASSERT_EQ(key.SetKeySecurity(platform::DACL_SECURITY_INFORMATION, empty), 0);
    // One byte is too small for the 20-byte header of a descriptor, so the call fails and reports
    // the size needed in the same variable.
    DWORD size = 1;
    EXPECT_EQ(key.GetKeySecurity(platform::DACL_SECURITY_INFORMATION, descriptor, &size),
              platform::ERROR_INSUFFICIENT_BUFFER);
    EXPECT_GE(size, 20u);
}

// A replacement implementation that keeps values in memory: it overrides only the two raw operations, and every
// typed read and write must follow it.
class MemoryValuesImpl : public InstallCore::internal::CRegKeyImpl {
public:
    // The value as the raw layer sees it: a type and stored bytes, with text already in two-byte
    // units.
    struct Stored {
        DWORD type = 0;
        std::vector<std::uint8_t> data;
    };

    // Follows the contract of the store: the byte count is the capacity on entry and the size of
    // the value on return, also when the buffer is too short. A null buffer asks for the size and
    // succeeds. The type is written before the size is checked.
    LSTATUS QueryValue(const wchar_t* name, DWORD* type, void* data, DWORD* bytes) override {
        ++queries;
        // Names are compared exactly, case included, unlike in the registry.
        const auto found = values.find(name);
        if (found == values.end()) return platform::ERROR_FILE_NOT_FOUND;
        *type = found->second.type;
        const DWORD size = static_cast<DWORD>(found->second.data.size());
        if (data != nullptr && *bytes < size) {
            *bytes = size;
            return platform::ERROR_MORE_DATA;
        }
        // An empty vector may have a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (data != nullptr && size != 0) std::memcpy(data, found->second.data.data(), size);
        *bytes = size;
        return platform::ERROR_SUCCESS;
    }

    // Copies the bytes, so the caller's buffer may go away, and replaces an earlier value of the
    // same name. It accepts a length of zero, which the real store refuses.
    LSTATUS SetValue(const wchar_t* name, DWORD type, const void* data, DWORD bytes) override {
        ++writes;
        const auto* begin = static_cast<const std::uint8_t*>(data);
        values[name] = Stored{type, std::vector<std::uint8_t>(begin, begin + bytes)};
        return platform::ERROR_SUCCESS;
    }

    std::map<std::wstring, Stored> values;
    // Counts failed lookups too, since it is raised before the search.
    int queries = 0;
    int writes = 0;
};

TEST_F(CRegKeyTest, AReplacedRawLayerCarriesEveryTypedReadAndWrite) {
    auto impl = std::make_shared<MemoryValuesImpl>();
    CRegKey key(impl);
    OpenTestKey(key);  // typed reads need a held key, even though the values live elsewhere

    const GUID guid{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    const std::uint8_t binary[] = {9, 8, 7};
    ASSERT_EQ(key.SetDWORDValue(L"dword", 42), 0);
    ASSERT_EQ(key.SetQWORDValue(L"qword", 43), 0);
    ASSERT_EQ(key.SetStringValue(L"sz", L"text"), 0);
    ASSERT_EQ(key.SetMultiStringValue(L"multi", L"x\0y\0"), 0);
    ASSERT_EQ(key.SetBinaryValue(L"binary", binary, sizeof binary), 0);
    ASSERT_EQ(key.SetGUIDValue(L"guid", guid), 0);
    // One raw write for each typed setter, the GUID included, which goes through as text.
    EXPECT_EQ(impl->writes, 6);
    EXPECT_EQ(impl->values.size(), 6u);
    for (const wchar_t* name : {L"dword", L"qword", L"sz", L"multi", L"binary", L"guid"}) {
        EXPECT_FALSE(ReadRaw(kTestKey, name).has_value()) << "nothing reached the store";
    }
    // The conversion to two-byte units happens above the raw layer, so a replacement receives
    // finished bytes.
    EXPECT_EQ(impl->values[L"sz"].data, Utf16Sz(u"text"));

    DWORD dword = 0;
    std::uint64_t qword = 0;
    wchar_t text[16] = {};
    DWORD chars = 16;
    wchar_t multi[16] = {};
    DWORD multiChars = 16;
    std::uint8_t bytes[8] = {};
    DWORD size = sizeof bytes;
    GUID readGuid;
    EXPECT_EQ(key.QueryDWORDValue(L"dword", dword), 0);
    EXPECT_EQ(key.QueryQWORDValue(L"qword", qword), 0);
    EXPECT_EQ(key.QueryStringValue(L"sz", text, &chars), 0);
    EXPECT_EQ(key.QueryMultiStringValue(L"multi", multi, &multiChars), 0);
    EXPECT_EQ(key.QueryBinaryValue(L"binary", bytes, &size), 0);
    EXPECT_EQ(key.QueryGUIDValue(L"guid", readGuid), 0);
    // Six typed reads make six raw ones. A reader that first asked for the size would raise this
    // number.
    EXPECT_EQ(impl->queries, 6);
    EXPECT_EQ(dword, 42u);
    EXPECT_EQ(qword, 43u);
    EXPECT_STREQ(text, L"text");
    // Two letters, their NULs and the closing one make 5, so the count also holds when the data
    // comes from a replacement.
    EXPECT_EQ(std::wstring(multi, multiChars), std::wstring(L"x\0y\0\0", 5));
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(bytes[0], 9);
    EXPECT_EQ(readGuid, guid);
}

}  // namespace

namespace reg_key_change_checks {
// Runs the shared typed suite from the included header with CRegKey as the key type. It has to
// stand in the namespace in which that suite is defined, because the macro refers to the suite's
// helper names without a qualifier.
INSTANTIATE_TYPED_TEST_SUITE_P(FrameworkKey, RegKeyChangeTest, ::testing::Types<InstallCore::CRegKey>);
}  // namespace reg_key_change_checks
