#include "InstallCore/src/Utility/Crypto/MutexPassPhrases.h"

#include "InstallCore/tests/Utility/Registry/RegistryTestSupport.h"
#include "platform/testing/TestMachineRoot.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

std::vector<std::uint8_t> Sz(const std::wstring& text) {
    std::vector<std::uint8_t> bytes;
    for (wchar_t c : text) {
        bytes.push_back(static_cast<std::uint8_t>(c & 0xff));
        bytes.push_back(static_cast<std::uint8_t>((c >> 8) & 0xff));
    }
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
}

struct PhraseCase {
    const char* name;
    std::optional<std::wstring> storedKey;  // nullopt: value not written
    std::optional<std::wstring> storedIv;
    platform::DWORD type;
    std::wstring expectedKey;
    std::wstring expectedIv;
};

class MutexPassPhrasesRead : public ::testing::TestWithParam<PhraseCase> {};

TEST_P(MutexPassPhrasesRead, UsesTheSettingOrItsDefault) {
    platform::testing::TestMachineRoot root;
    const auto& c = GetParam();
    if (c.storedKey) {
        registry_test::WriteRaw(InstallCore::kMutexPassPhrasesKey, InstallCore::kMutexKeyPassPhraseValue, c.type,
                                Sz(*c.storedKey));
    }
    if (c.storedIv) {
        registry_test::WriteRaw(InstallCore::kMutexPassPhrasesKey, InstallCore::kMutexIVPassPhraseValue, c.type,
                                Sz(*c.storedIv));
    }
    const auto phrases = InstallCore::ReadMutexPassPhrases();
    EXPECT_EQ(phrases.key, c.expectedKey);
    EXPECT_EQ(phrases.iv, c.expectedIv);
}

const std::wstring kDefKey = InstallCore::kDefaultMutexKeyPassPhrase;
const std::wstring kDefIv = InstallCore::kDefaultMutexIVPassPhrase;

INSTANTIATE_TEST_SUITE_P(
    Cases, MutexPassPhrasesRead,
    ::testing::Values(
        PhraseCase{"NoKeyGivesDefaults", std::nullopt, std::nullopt, platform::REG_SZ, kDefKey, kDefIv},
        PhraseCase{"BothSet", L"a machine key phrase", L"a machine iv phrase", platform::REG_SZ,
                   L"a machine key phrase", L"a machine iv phrase"},
        PhraseCase{"OnlyKeySet", L"a machine key phrase", std::nullopt, platform::REG_SZ, L"a machine key phrase",
                   kDefIv},
        PhraseCase{"EmptyValuesGiveDefaults", L"", L"", platform::REG_SZ, kDefKey, kDefIv},
        PhraseCase{"WrongTypeGivesDefaults", L"x", L"y", platform::REG_BINARY, kDefKey, kDefIv}),
    [](const ::testing::TestParamInfo<PhraseCase>& info) { return std::string(info.param.name); });

TEST(MutexPassPhrasesTest, DefaultsAreTheInstallersTexts) {
    EXPECT_EQ(kDefKey.size(), 35u);
    EXPECT_EQ(kDefIv.size(), 44u);
}

}  // namespace
