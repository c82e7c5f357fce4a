/*
 * Checks how settings are looked up, replaced, removed and published by name. Values set on an
 * AnalyticsProperties object hide the defaults, while the SDK information is a separate static set
 * that get and set do not touch. Tests that look at messages create the test log before the
 * properties object, so that it is there for everything the object does.
 */
#include "AnalyticsCore/Properties/AnalyticsProperties.h"
#include "AnalyticsCore/tests/Support/AnalyticsTestLog.h"
#include "platform/process/ProcessInfo.h"
#include "platform/text/TextEncoding.h"

#include <gtest/gtest.h>

#include <map>

namespace properties_test {
namespace {

using Orlix::Analytics::AnalyticsProperties;

TEST(Properties, UnknownNameIsEmptyWithoutAMessage) {
    AnalyticsCore::testing::AnalyticsTestLog log;
    AnalyticsProperties properties;
    EXPECT_EQ(properties.GetProperty(L"No.Such"), L"");
    EXPECT_EQ(log.Count("setting"), 0) << log.Dump();
}

TEST(Properties, RemovingAnInstanceValueShowsTheDefaultAgain) {
    AnalyticsProperties properties;
    properties.SetProperty(L"Analytics.ScriptHost.Terminate.Delay", L"5");
    EXPECT_EQ(properties.GetProperty(L"Analytics.ScriptHost.Terminate.Delay"), L"5");
    // Only the value set on this object is removed; the default "0" lies beneath it and is seen
    // again.
    properties.RemoveProperty(L"Analytics.ScriptHost.Terminate.Delay");
    EXPECT_EQ(properties.GetProperty(L"Analytics.ScriptHost.Terminate.Delay"), L"0");
}

TEST(Properties, OverridesAndRefusalsAreLogged) {
    AnalyticsCore::testing::AnalyticsTestLog log;
    AnalyticsProperties properties;
    properties.SetProperty(L"Product_Name", L"one");
    properties.SetProperty(L"Product_Name", L"two");
    properties.SetProperty(L"", L"x");
    properties.RemoveProperty(L"");
    properties.RemoveProperty(L"Never.Set");
    EXPECT_EQ(properties.GetProperty(L"Product_Name"), L"two");
    EXPECT_TRUE(log.Has("Overriding setting 'Product_Name': value 'one' will become 'two'")) << log.Dump();
    // One message comes from setting an empty name and one from removing it. The unknown but
    // non-empty name gets a different message.
    EXPECT_EQ(log.Count("Invalid (empty) setting name; ignored"), 2);
    EXPECT_TRUE(log.Has("No such setting: 'Never.Set'; ignored"));
}

TEST(Properties, NamesAreCaseSensitive) {
    AnalyticsProperties properties;
    properties.SetProperty(L"analytics.base.path", L"/lower");
    EXPECT_EQ(properties.GetProperty(L"analytics.base.path"), L"/lower");
    // Only the lower-case name was set, so this one still gives its default, with the folder
    // placeholder left unexpanded.
    EXPECT_EQ(properties.GetProperty(L"Analytics.Base.Path"),
              L"$(FOLDERID_ProgramFilesCommon)\\Corvane\\ClientAnalytics");
}

TEST(Properties, SdkInformationIsNeitherReadNorWrittenAsAProperty) {
    AnalyticsProperties properties;
    properties.SetProperty(L"Analytics.Content.Version", L"9.9");
    // Setting a property with the same name leaves the SDK entry as it was.
    EXPECT_EQ(AnalyticsProperties::SdkInformation().at(L"Analytics.Content.Version"), L"1.3.238.0");
    AnalyticsProperties fresh;
    EXPECT_EQ(fresh.GetProperty(L"Analytics.SDK.Version"), L"");
}

TEST(Properties, PublicationIsASnapshotWithPrefixesAndTheTwoFlags) {
    AnalyticsProperties properties;
    properties.SetProperty(L"product_content_update_url", L"https://u");
    const auto published = properties.Publication();
    std::map<std::wstring, std::variant<std::wstring, bool>> byName;
    // Entries are gathered by name for lookup; the checks of order further down need the published
    // list itself.
    for (const auto& entry : published) byName[entry.name] = entry.value;
    EXPECT_EQ(std::get<std::wstring>(byName.at(L"Setting.product_content_update_url")), L"https://u");
    EXPECT_EQ(std::get<std::wstring>(byName.at(L"Setting.Analytics.Script.InitializeFrom")), L"content");
    EXPECT_EQ(std::get<std::wstring>(byName.at(L"Property.Analytics.SDK.Version")), L"2,3,66,0");
    EXPECT_FALSE(std::get<bool>(byName.at(L"stop_signal_received")));
    EXPECT_TRUE(std::get<bool>(byName.at(L"Property.Analytics.SDK.Script.Debug.Enable")));
    EXPECT_EQ(published.back().name, L"Property.Analytics.SDK.Script.Debug.Enable");
    // The two flags close the list, in this order, after all the settings and SDK entries.
    EXPECT_EQ(published[published.size() - 2].name, L"stop_signal_received");
    properties.SetProperty(L"later", L"x");
    EXPECT_EQ(byName.count(L"Setting.later"), 0u);
}

TEST(Properties, HostEntriesComeFromTheProgramsVersionNote) {
    // Works on static data, so the host entries stay for any later test in the same process.
    AnalyticsProperties::AddHostEntries();
    const auto sdk = AnalyticsProperties::SdkInformation();
    const std::filesystem::path program = platform::CurrentExecutablePath();
    ASSERT_EQ(sdk.count(L"Analytics.Host.Version"), 1u);
    EXPECT_EQ(sdk.at(L"Analytics.Host.Version"), platform::Utf8ToWide(QDX_PROJECT_VERSION_FOUR));
    EXPECT_EQ(sdk.at(L"Analytics.Host.Name"), platform::Utf8ToWide(program.filename().string()));
    // The folder keeps a closing slash: a program at /opt/app/tests has the name "tests" and the
    // folder "/opt/app/".
    EXPECT_EQ(sdk.at(L"Analytics.Host.Folder"), platform::Utf8ToWide(program.parent_path().string()) + L"/");
}

}  // namespace
}  // namespace properties_test
