/*
 * Builds the machine state that the check tests run against: models over in-memory archives,
 * registry keys and values, installed programs and machine facts. RegisterProgram goes through
 * WriteString and Sz down to raw registry bytes, while CreateKey makes empty keys. The helpers
 * write to the registry and facts in force at the time, so a test sets up its machine root before
 * calling them.
 */
#pragma once

#include "InstallCore/src/DataModel/ResourceManager.h"
#include "InstallCore/src/DataModel/SettingManager.h"
#include "InstallCore/src/DataModel/SettingParser.h"
#include "InstallCore/src/Utility/Windows/AppsAndFeatures.h"
#include "InstallCore/tests/DataModel/TestArchive.h"
#include "InstallCore/tests/Integration/CoreLogTestSupport.h"
#include "InstallCore/tests/Utility/Registry/RegistryTestSupport.h"
#include "platform/machinefacts/MachineFacts.h"
#include "platform/registry/Registry.h"
#include "platform/text/TextEncoding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace checks_test {

// A settings model and a resource model over archives made in memory.
class Models {
public:
    // The parser is initialized first because settings works through it.
    Models() {
        parser_.Initialize();
        settings.Initialize();
    }
    // Each archive gets a fresh name, "archive1", then "archive2", so one Models can take several.
    // The archive is moved into the resources and the returned id is not kept.
    void Attach(const InstallCore::testing::TestArchive& content) {
        Orlix::Internal::v2::ZEBFile archive;
        ASSERT_TRUE(content.Load(archive));
        int id = 0;
        ASSERT_TRUE(resources.AddOverlay(L"archive" + std::to_wstring(++count_), std::move(archive), id));
    }

private:
    // Must stay declared above settings, which takes it by reference: members are constructed in
    // the order of declaration, whatever their access.
    InstallCore::SettingParser parser_;

public:
    InstallCore::SettingManager settings{parser_};
    InstallCore::ResourceManager resources;

private:
    int count_ = 0;
};

// Makes both thresholds verbose for the life of the object, so level-1 lines are logged too.
class VerboseLogging {
public:
    VerboseLogging() {
        log_threshold.store(1);
        log_sink_threshold.store(1);
    }

private:
    // Constructed before the constructor's body runs, so it meets the thresholds before they are
    // lowered to 1.
    InstallCore::testing::ThresholdGuard guard_;
};

// Registry strings are stored as UTF-16LE with a terminator: "A" becomes 41 00 00 00, and an empty
// text just 00 00.
inline std::vector<std::uint8_t> Sz(const std::wstring& text) {
    std::vector<std::uint8_t> bytes = platform::WideToUtf16LeBytes(text);
    bytes.insert(bytes.end(), {0, 0});
    return bytes;
}

inline void WriteString(const std::wstring& key, const wchar_t* name, const std::wstring& value,
                        platform::REGSAM view = platform::KEY_WOW64_64KEY) {
    registry_test::WriteRaw(key.c_str(), name, platform::REG_SZ, Sz(value), view);
}

// Also succeeds when the key already exists, and writes no values. The view picks the 64-bit or
// the 32-bit side of the registry.
inline void CreateKey(const std::wstring& key, platform::REGSAM view = platform::KEY_WOW64_64KEY) {
    platform::HKEY handle = nullptr;
    ASSERT_EQ(platform::RegCreateKeyEx(platform::HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0,
                                       platform::KEY_ALL_ACCESS | view, nullptr, &handle, nullptr),
              platform::ERROR_SUCCESS);
    platform::RegCloseKey(handle);
}

// The uninstall key in both views, so that the installed-programs list reads completely.
inline void CreateUninstallKeys() {
    CreateKey(InstallCore::AppsAndFeatures::kUninstallKey, platform::KEY_WOW64_64KEY);
    CreateKey(InstallCore::AppsAndFeatures::kUninstallKey, platform::KEY_WOW64_32KEY);
}

// An installed program: an uninstall subkey with its display name and uninstall command.
inline void RegisterProgram(const std::wstring& subkey, const std::wstring& displayName,
                            platform::REGSAM view = platform::KEY_WOW64_64KEY,
                            const std::wstring& uninstall = L"uninstall.exe") {
    // Both values go to the same subkey in the same view, so that they are read as one program.
    const std::wstring path = std::wstring(InstallCore::AppsAndFeatures::kUninstallKey) + L"\\" + subkey;
    WriteString(path, L"DisplayName", displayName, view);
    WriteString(path, L"UninstallString", uninstall, view);
}

// Facts without a parameter here keep the defaults of MachineFacts.
inline void SetFacts(platform::ProcessorArchitecture architecture, platform::ProductType type, std::uint32_t major,
                     std::uint32_t minor, std::uint32_t build) {
    platform::MachineFacts facts;
    facts.architecture = architecture;
    facts.productType = type;
    facts.majorVersion = major;
    facts.minorVersion = minor;
    facts.buildNumber = build;
    ASSERT_EQ(platform::SetMachineFacts(facts), platform::ERROR_SUCCESS);
}

}  // namespace checks_test
