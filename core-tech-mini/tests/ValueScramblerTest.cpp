#include "core-tech-mini/Scrambling/ScrambleKeys.h"
#include "core-tech-mini/Scrambling/ValueKeystream.h"
#include "core-tech-mini/Scrambling/ValueScrambler.h"

#include "platform/registry/Registry.h"
#include "platform/testing/TestMachineRoot.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace CoreTech_mini {
namespace {

using namespace platform;
using Bytes = std::vector<std::uint8_t>;

Bytes FromHex(const std::string& hex) {
    Bytes out;
    for (std::size_t k = 0; k + 1 < hex.size(); k += 2) out.push_back(std::stoi(hex.substr(k, 2), nullptr, 16));
    return out;
}

Bytes Ascii(const char* text, std::size_t length) { return Bytes(text, text + length); }

void SetKeySetting(const wchar_t* name, const std::wstring& text) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, kScrambleKeysPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                             nullptr),
              ERROR_SUCCESS);
    Bytes data;
    for (wchar_t c : text) {
        data.push_back(static_cast<std::uint8_t>(c));
        data.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    data.push_back(0);
    data.push_back(0);
    EXPECT_EQ(RegSetValueEx(key, name, 0, REG_SZ, data.data(), static_cast<DWORD>(data.size())), ERROR_SUCCESS);
    RegCloseKey(key);
}

class ValueScramblerTest : public ::testing::Test {
protected:
    platform::testing::TestMachineRoot root_;
};

// Fixtures made with an independent RC4/MD5 script over the default keys.
const char* const kAbcRecord = "435652470100000004000000010000008baf5ab98659bad52aaf0c64ce9dc0a0c91df0f9";

TEST_F(ValueScramblerTest, RegistryRecordMatchesFixtureAndRoundTrips) {
    const Bytes payload = Ascii("abc", 4);
    Bytes record(36);
    ASSERT_EQ(ScrambleRegistryValue(payload.data(), 4, REG_SZ, record.data(), 36), ERROR_SUCCESS);
    EXPECT_EQ(record, FromHex(kAbcRecord));

    DWORD type = 0;
    Bytes out(4);
    DWORD size = 4;
    EXPECT_EQ(UnscrambleRegistryValue(record.data(), 36, &type, out.data(), &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(out, payload);
}

TEST_F(ValueScramblerTest, SamePayloadGivesSameOutputAndFirstByteFollowsTheKeystream) {
    const Bytes payload = Ascii("payload bytes", 13);
    Bytes first(45), second(45);
    ASSERT_EQ(ScrambleRegistryValue(payload.data(), 13, REG_BINARY, first.data(), 45), ERROR_SUCCESS);
    ASSERT_EQ(ScrambleRegistryValue(payload.data(), 13, REG_BINARY, second.data(), 45), ERROR_SUCCESS);
    EXPECT_EQ(first, second);

    // The first three RC4 output bytes of the default registry key, from an independent RC4 script.
    const std::uint8_t c0 = 31, k1 = 74, k2 = 149;
    EXPECT_EQ(first[32], static_cast<std::uint8_t>(((payload[0] ^ c0) ^ k1) + k2));
}

TEST_F(ValueScramblerTest, ScrambleRejectsBadArguments) {
    const Bytes payload = Ascii("abcd", 4);
    Bytes record(64);
    EXPECT_EQ(ScrambleRegistryValue(payload.data(), 4, REG_BINARY, record.data(), 35), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(ScrambleRegistryValue(payload.data(), 0, REG_BINARY, record.data(), 64), kErrorEncryptionFailed);
    EXPECT_EQ(ScrambleRegistryValue(nullptr, 4, REG_BINARY, record.data(), 64), kErrorEncryptionFailed);
    EXPECT_EQ(ScrambleRegistryValue(payload.data(), 4, REG_BINARY, nullptr, 64), kErrorEncryptionFailed);
}

TEST_F(ValueScramblerTest, EveryFlippedBitAndBadLengthIsRejected) {
    const Bytes good = FromHex(kAbcRecord);
    for (std::size_t bit = 0; bit < good.size() * 8; ++bit) {
        Bytes record = good;
        record[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        Bytes out(4);
        DWORD size = 4;
        EXPECT_EQ(UnscrambleRegistryValue(record.data(), 36, nullptr, out.data(), &size), ERROR_INVALID_DATA)
            << "bit " << bit;
    }
    Bytes shortRecord = good;
    EXPECT_EQ(UnscrambleRegistryValue(shortRecord.data(), 31, nullptr, nullptr, nullptr), ERROR_INVALID_DATA);
    Bytes longer = good;
    longer.push_back(0);
    EXPECT_EQ(UnscrambleRegistryValue(longer.data(), 37, nullptr, nullptr, nullptr), ERROR_INVALID_DATA);
}

TEST_F(ValueScramblerTest, SizeQueryMoreDataAndIgnoredVersion) {
    Bytes record = FromHex(kAbcRecord);
    DWORD size = 0;
    EXPECT_EQ(UnscrambleRegistryValue(record.data(), 36, nullptr, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 4u);
    record = FromHex(kAbcRecord);
    Bytes out(3);
    size = 3;
    EXPECT_EQ(UnscrambleRegistryValue(record.data(), 36, nullptr, out.data(), &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 4u);

    // A version-2 record with a matching digest is still read.
    Bytes v2 = FromHex(kAbcRecord);
    v2[4] = 2;
    std::fill(v2.begin() + 16, v2.begin() + 32, 0);
    ASSERT_EQ(ComputeMd5(v2.data(), v2.size(), v2.data() + 16), 0);
    out.assign(4, 0);
    size = 4;
    EXPECT_EQ(UnscrambleRegistryValue(v2.data(), 36, nullptr, out.data(), &size), ERROR_SUCCESS);
    EXPECT_EQ(out, Ascii("abc", 4));
}

struct IniFixture {
    Bytes plain;
    DWORD type;
    const char* scrambled;
    const char* header;
};

TEST_F(ValueScramblerTest, IniValuesMatchFixturesAndRoundTrip) {
    const IniFixture cases[] = {
        {Ascii("hello", 5), 1, "fbc21625fd",
         "43565247010000000500000001000000010000009ede0e5b23b87ef0823f57c4dc03cf7f"},
        {Bytes{42, 0, 0, 0}, 4, "39a95144",
         "4356524701000000040000000400000001000000655a355648dc6b0b6333bba87ff2933f"},
    };
    for (const auto& c : cases) {
        const DWORD n = static_cast<DWORD>(c.plain.size());
        Bytes out(n), header(36);
        ASSERT_EQ(ScrambleIniValue(c.plain.data(), n, c.type, out.data(), n, header.data()), ERROR_SUCCESS);
        EXPECT_EQ(out, FromHex(c.scrambled));
        EXPECT_EQ(header, FromHex(c.header));
        Bytes back(n);
        EXPECT_EQ(UnscrambleIniValue(out.data(), n, back.data(), n, header.data()), ERROR_SUCCESS);
        EXPECT_EQ(back, c.plain);
    }
}

TEST_F(ValueScramblerTest, IniErrors) {
    const Bytes plain = Ascii("hello", 5);
    Bytes out(5), header(36);
    EXPECT_EQ(ScrambleIniValue(plain.data(), 5, 1, out.data(), 4, header.data()), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(ScrambleIniValue(plain.data(), 0, 1, out.data(), 5, header.data()), kErrorEncryptionFailed);
    ASSERT_EQ(ScrambleIniValue(plain.data(), 5, 1, out.data(), 5, header.data()), ERROR_SUCCESS);
    const Bytes goodHeader = header;

    Bytes h = goodHeader;
    Bytes back(5);
    EXPECT_EQ(UnscrambleIniValue(out.data(), 5, back.data(), 4, h.data()), ERROR_MORE_DATA);
    h = goodHeader;
    EXPECT_EQ(UnscrambleIniValue(out.data(), 4, back.data(), 5, h.data()), ERROR_INVALID_DATA);
    h = goodHeader;
    h[0] ^= 1;
    EXPECT_EQ(UnscrambleIniValue(out.data(), 5, back.data(), 5, h.data()), ERROR_INVALID_DATA);
    h = goodHeader;
    Bytes damaged = out;
    damaged[2] ^= 0x80;
    EXPECT_EQ(UnscrambleIniValue(damaged.data(), 5, back.data(), 5, h.data()), ERROR_INVALID_DATA);
    h = goodHeader;
    EXPECT_EQ(UnscrambleIniValue(nullptr, 5, back.data(), 5, h.data()), ERROR_INVALID_DATA);
}

TEST_F(ValueScramblerTest, Md5MatchesRfc1321Vectors) {
    std::uint8_t digest[16];
    const std::string abc = "abc";
    ASSERT_EQ(ComputeMd5(reinterpret_cast<const std::uint8_t*>(abc.data()), 3, digest), 0);
    EXPECT_EQ(Bytes(digest, digest + 16), FromHex("900150983cd24fb0d6963f7d28e17f72"));
    EXPECT_EQ(ComputeMd5(nullptr, 3, digest), -1);
    EXPECT_EQ(ComputeMd5(reinterpret_cast<const std::uint8_t*>(abc.data()), 0, digest), -1);
}

TEST_F(ValueScramblerTest, KeysComeFromTheMachineSetting) {
    const Bytes payload = Ascii("abc", 4);
    SetKeySetting(L"RegistryKey", L"{11111111-2222-3333-4444-555555555555}");
    EXPECT_EQ(LoadScrambleKeys().registry, "{11111111-2222-3333-4444-555555555555}");
    Bytes record(36);
    ASSERT_EQ(ScrambleRegistryValue(payload.data(), 4, REG_SZ, record.data(), 36), ERROR_SUCCESS);
    EXPECT_NE(record, FromHex(kAbcRecord));
    Bytes out(4);
    DWORD size = 4;
    EXPECT_EQ(UnscrambleRegistryValue(record.data(), 36, nullptr, out.data(), &size), ERROR_SUCCESS);
    EXPECT_EQ(out, payload);

    // A malformed setting falls back to the built-in value.
    SetKeySetting(L"IniKey", L"not a guid");
    EXPECT_EQ(LoadScrambleKeys().ini, kDefaultIniKey);
    EXPECT_EQ(LoadScrambleKeys().fallback, kDefaultFallbackKey);
}

}  // namespace
}  // namespace CoreTech_mini

namespace CoreTech_mini {
namespace {

TEST(ValueKeystreamTest, UnscrambleInvertsScrambleAndAByteChangeGarblesTwoBytes) {
    const std::string key = "{0D9A6B2C-5E3F-4A17-B8C4-92E1F7A3C6D8}";
    const std::uint8_t plain[8] = {0, 1, 2, 0xFF, 0x80, 'a', 'b', 'c'};
    std::uint8_t scrambled[8], back[8];
    ValueKeystream(key).Scramble(plain, scrambled, 8);
    ValueKeystream(key).Unscramble(scrambled, back, 8);
    EXPECT_TRUE(std::equal(plain, plain + 8, back));
    scrambled[3] ^= 0x10;
    ValueKeystream(key).Unscramble(scrambled, back, 8);
    for (int k = 0; k < 8; ++k) EXPECT_EQ(back[k] == plain[k], k != 3 && k != 4) << k;
}

}  // namespace
}  // namespace CoreTech_mini
