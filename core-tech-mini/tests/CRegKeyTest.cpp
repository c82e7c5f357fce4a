#include "core-tech-mini/Registry/CObfuscatedRegKey.h"
#include "core-tech-mini/Registry/CRegKey.h"
#include "core-tech-mini/tests/RegKeyChangeTests.h"

#include "platform/registry/Registry.h"
#include "platform/testing/TestMachineRoot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace CoreTech_mini {
namespace {

using namespace platform;
using Bytes = std::vector<std::uint8_t>;

class CRegKeyTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(plain_.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\MiniTest"), ERROR_SUCCESS);
        ASSERT_EQ(scrambled_.Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\MiniTest"), ERROR_SUCCESS);
    }

    Bytes Raw(const wchar_t* name, DWORD& type) {
        Bytes data(4096);
        DWORD size = static_cast<DWORD>(data.size());
        EXPECT_EQ(RegQueryValueEx(plain_.Impl()->Handle(), name, nullptr, &type, data.data(), &size), ERROR_SUCCESS);
        data.resize(size);
        return data;
    }

    platform::testing::TestMachineRoot root_;
    CRegKey plain_;
    CObfuscatedRegKey scrambled_;
};

TEST_F(CRegKeyTest, EmptySetValueIsRefusedOnBothKinds) {
    const std::uint8_t byte = 1;
    EXPECT_EQ(plain_.SetValue(L"v", REG_BINARY, &byte, 0), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(scrambled_.SetValue(L"v", REG_BINARY, &byte, 0), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(scrambled_.SetValue(L"v", REG_BINARY, nullptr, 1), ERROR_INVALID_PARAMETER);
}

TEST_F(CRegKeyTest, ScrambledTextIsA36ByteBinaryRecordAndReadsBack) {
    ASSERT_EQ(scrambled_.SetStringValue(L"s", L"abc"), ERROR_SUCCESS);
    DWORD type = 0;
    const Bytes raw = Raw(L"s", type);
    EXPECT_EQ(type, REG_BINARY);
    ASSERT_EQ(raw.size(), 36u);
    EXPECT_EQ(std::memcmp(raw.data(), "CVRG", 4), 0);

    wchar_t buffer[16];
    DWORD chars = 16;
    EXPECT_EQ(scrambled_.QueryStringValue(L"s", buffer, &chars), ERROR_SUCCESS);
    EXPECT_EQ(chars, 4u);
    EXPECT_STREQ(buffer, L"abc");
    std::wstring text;
    EXPECT_EQ(scrambled_.QueryStringValue(L"s", text), ERROR_SUCCESS);
    EXPECT_EQ(text, L"abc");

    // Through a plain key the record is binary, not text.
    EXPECT_EQ(plain_.QueryStringValue(L"s", text), ERROR_INVALID_DATA);
}

TEST_F(CRegKeyTest, NonAsciiTextRoundTripsAsUtf8) {
    ASSERT_EQ(scrambled_.SetStringValue(L"s", L"Grüße €"), ERROR_SUCCESS);
    DWORD type = 0;
    EXPECT_EQ(Raw(L"s", type).size(), 32u + std::strlen("Grüße €") + 1);
    std::wstring text;
    EXPECT_EQ(scrambled_.QueryStringValue(L"s", text), ERROR_SUCCESS);
    EXPECT_EQ(text, L"Grüße €");
}

TEST_F(CRegKeyTest, TooSmallStringBufferGivesMoreDataAndZeroCount) {
    for (CRegKey* key : {static_cast<CRegKey*>(&plain_), static_cast<CRegKey*>(&scrambled_)}) {
        ASSERT_EQ(key->SetStringValue(L"long", L"a longer text"), ERROR_SUCCESS);
        wchar_t buffer[4];
        DWORD chars = 4;
        EXPECT_EQ(key->QueryStringValue(L"long", buffer, &chars), ERROR_MORE_DATA);
        EXPECT_EQ(chars, 0u);
        std::wstring text;
        EXPECT_EQ(key->QueryStringValue(L"long", text), ERROR_SUCCESS);
        EXPECT_EQ(text, L"a longer text");
    }
}

TEST_F(CRegKeyTest, TypedValuesRoundTripThroughBothKinds) {
    const GUID guid{0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
    for (CRegKey* key : {static_cast<CRegKey*>(&plain_), static_cast<CRegKey*>(&scrambled_)}) {
        ASSERT_EQ(key->SetDWORDValue(L"d", 0xCAFEF00D), ERROR_SUCCESS);
        ASSERT_EQ(key->SetQWORDValue(L"q", 0x0123456789ABCDEFull), ERROR_SUCCESS);
        ASSERT_EQ(key->SetGUIDValue(L"g", guid), ERROR_SUCCESS);
        ASSERT_EQ(key->SetMultiStringValue(L"m", L"one\0two\0"), ERROR_SUCCESS);
        const std::uint8_t blob[3] = {9, 8, 7};
        ASSERT_EQ(key->SetBinaryValue(L"b", blob, 3), ERROR_SUCCESS);

        DWORD d = 0;
        std::uint64_t q = 0;
        GUID g;
        EXPECT_EQ(key->QueryDWORDValue(L"d", d), ERROR_SUCCESS);
        EXPECT_EQ(d, 0xCAFEF00D);
        EXPECT_EQ(key->QueryQWORDValue(L"q", q), ERROR_SUCCESS);
        EXPECT_EQ(q, 0x0123456789ABCDEFull);
        EXPECT_EQ(key->QueryGUIDValue(L"g", g), ERROR_SUCCESS);
        EXPECT_EQ(g, guid);
        wchar_t multi[16];
        DWORD chars = 16;
        EXPECT_EQ(key->QueryMultiStringValue(L"m", multi, &chars), ERROR_SUCCESS);
        EXPECT_EQ(chars, 9u);
        EXPECT_EQ(std::wstring(multi, 9), std::wstring(L"one\0two\0\0", 9));
        std::uint8_t back[8] = {};
        DWORD bytes = 8;
        EXPECT_EQ(key->QueryBinaryValue(L"b", back, &bytes), ERROR_SUCCESS);
        EXPECT_EQ(bytes, 3u);
        EXPECT_EQ(back[2], 7);
        // A wrong type is refused.
        EXPECT_EQ(key->QueryDWORDValue(L"b", d), ERROR_INVALID_DATA);
        EXPECT_EQ(key->QueryDWORDValue(L"q", d), ERROR_MORE_DATA);
    }
}

TEST_F(CRegKeyTest, ScrambledDwordIsBinaryThroughAPlainKey) {
    ASSERT_EQ(scrambled_.SetDWORDValue(L"d", 7), ERROR_SUCCESS);
    DWORD type = 0;
    std::uint8_t data[64];
    DWORD size = sizeof(data);
    EXPECT_EQ(plain_.QueryValue(L"d", &type, data, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_BINARY);
    EXPECT_EQ(size, 36u);
}

TEST_F(CRegKeyTest, ScrambledKeyRefusesPlainAndDamagedValues) {
    ASSERT_EQ(plain_.SetDWORDValue(L"plain", 5), ERROR_SUCCESS);
    DWORD type = 99;
    DWORD value = 0;
    std::uint8_t data[8];
    DWORD size = 8;
    EXPECT_EQ(scrambled_.QueryValue(L"plain", &type, data, &size), ERROR_INVALID_DATA);
    EXPECT_EQ(type, 0u);
    EXPECT_EQ(scrambled_.QueryDWORDValue(L"plain", value), ERROR_INVALID_DATA);

    ASSERT_EQ(scrambled_.SetDWORDValue(L"d", 5), ERROR_SUCCESS);
    DWORD rawType = 0;
    Bytes raw = Raw(L"d", rawType);
    raw[33] ^= 1;
    ASSERT_EQ(plain_.SetBinaryValue(L"d", raw.data(), static_cast<DWORD>(raw.size())), ERROR_SUCCESS);
    type = 0;
    size = 8;
    EXPECT_EQ(scrambled_.QueryValue(L"d", &type, data, &size), ERROR_INVALID_DATA);
    EXPECT_EQ(type, REG_BINARY);
}

TEST_F(CRegKeyTest, MultiStringTermination) {
    const std::uint8_t single[2] = {0, 0};
    const std::uint8_t bad[4] = {'a', 0, 0, 0};
    ASSERT_EQ(plain_.SetValue(L"single", REG_MULTI_SZ, single, 2), ERROR_SUCCESS);
    ASSERT_EQ(plain_.SetValue(L"bad", REG_MULTI_SZ, bad, 4), ERROR_SUCCESS);
    wchar_t buffer[8];
    DWORD chars = 8;
    EXPECT_EQ(plain_.QueryMultiStringValue(L"single", buffer, &chars), ERROR_SUCCESS);
    EXPECT_EQ(chars, 1u);
    chars = 8;
    EXPECT_EQ(plain_.QueryMultiStringValue(L"bad", buffer, &chars), ERROR_INVALID_DATA);
    chars = 1;
    EXPECT_EQ(plain_.QueryMultiStringValue(L"single", buffer, &chars), ERROR_INSUFFICIENT_BUFFER);
}

TEST_F(CRegKeyTest, DeleteOnCloseAndRecurseDelete) {
    CRegKey temp;
    ASSERT_EQ(temp.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\MiniTest\\Temp\\Deep\\Deeper"), ERROR_SUCCESS);
    ASSERT_EQ(temp.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\MiniTest\\Gone\\Child"), ERROR_SUCCESS);
    CRegKey gone;
    ASSERT_EQ(gone.Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\MiniTest\\Gone"), ERROR_SUCCESS);
    gone.Impl()->SetDeleteOnClose(true);
    // Create on a key marked delete-on-close removes that key's tree first.
    ASSERT_EQ(gone.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\MiniTest\\Other"), ERROR_SUCCESS);
    CRegKey probe;
    EXPECT_EQ(probe.Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\MiniTest\\Gone"), ERROR_FILE_NOT_FOUND);

    EXPECT_EQ(plain_.RecurseDeleteKey(L"Missing"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(plain_.RecurseDeleteKey(L"Temp"), ERROR_SUCCESS);
    EXPECT_EQ(probe.Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\MiniTest\\Temp"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(probe.Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\MiniTest\\Other"), ERROR_SUCCESS);
}

TEST_F(CRegKeyTest, NoKeyHeldGivesInvalidParameter) {
    CRegKey empty;
    DWORD value = 0;
    EXPECT_EQ(empty.QueryDWORDValue(L"x", value), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(empty.Flush(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(empty.DeleteSubKey(L"x"), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(empty.DeleteValue(L"x"), ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace CoreTech_mini

// Both kinds of key hear the store's change notifications the same way.
namespace reg_key_change_checks {
using MiniKeys = ::testing::Types<CoreTech_mini::CRegKey, CoreTech_mini::CObfuscatedRegKey>;
INSTANTIATE_TYPED_TEST_SUITE_P(MiniKeys, RegKeyChangeTest, MiniKeys);
}  // namespace reg_key_change_checks
