/*
 * Runs the app-package install command on attribute tables and checks four things: its result, the
 * calls it makes to the installer front, the events it sends to the sink and the lines it logs.
 * Front and sink are recording fakes, so no package is installed; the front answers with scripted
 * codes and the sink with a fixed retry answer. Most cases come from one table whose "<folder>"
 * marks are replaced by a temporary folder made in SetUp. The separate tests cover a family name
 * read from a package file and a command without a sink.
 */
#include "InstallCore/src/AppxInstaller/AppxInstallerCommand.h"
#include "InstallCore/src/AppxInstaller/AppxInstallerWrapper.h"
#include "InstallCore/tests/AppxInstaller/AppxTestSupport.h"
#include "InstallCore/tests/Integration/CoreLogTestSupport.h"
#include "XmlUpdater/Engine/SubstitutionManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <fstream>

namespace appx_installer_command_test {
namespace {

using InstallCore::testing::AppxTestPackages;

// The front, recording each call and answering with the next code given (0 when none is left).
class RecordingFront : public InstallCore::AppxInstallerWrapper {
public:
    // Path and dependencies are always joined by a bar, even when the dependencies are empty. An
    // install without any is therefore recorded as "install <path> | " with a trailing space, and
    // the expected texts must keep that space.
    std::int32_t Install(const std::wstring& path, const std::wstring& dependencies, bool sysPrep) override {
        calls.push_back(L"install " + path + L" | " + dependencies + (sysPrep ? L" | sysprep" : L""));
        return Next();
    }
    std::int32_t Update(const std::wstring& path, const std::wstring& dependencies) override {
        calls.push_back(L"update " + path + L" | " + dependencies);
        return Next();
    }
    std::int32_t Remove(const std::wstring& family) override {
        calls.push_back(L"remove " + family);
        return Next();
    }
    // Codes are used up from the front, so a case lists only the answers that matter. With {5},
    // the first install fails with 5 and the retry gets 0, which makes it succeed.
    std::int32_t Next() {
        if (codes.empty()) return 0;
        const std::int32_t code = codes.front();
        codes.pop_front();
        return code;
    }

    std::deque<std::int32_t> codes;
    std::vector<std::wstring> calls;
};

// Turns each notification into one line of text, so that a single comparison checks kind, numbers
// and order. Progress and instruction errors are recorded too, and an event no case expects makes
// that comparison fail.
class Sink : public InstallCore::InstallEngineNotify {
public:
    void OnProgress(std::int32_t, std::int32_t) override { events.push_back(L"progress"); }
    void OnError(std::int32_t source, std::int32_t code) override {
        events.push_back(L"error " + std::to_wstring(source) + L" " + std::to_wstring(code));
    }
    // The answer is the same each time. With retry set to true this sink never ends a series of
    // retries; the command's own limit or a success has to.
    bool OnErrorRetry(std::int32_t source, std::int32_t code) override {
        events.push_back(L"retry " + std::to_wstring(source) + L" " + std::to_wstring(code));
        return retry;
    }
    void OnAppxInstalled(const std::wstring& family) override { events.push_back(L"installed " + family); }
    void OnInstructionError(const std::wstring&, std::int32_t, const InstallCore::InstructionAttributes&, bool) override {
        events.push_back(L"instruction error");
    }
    bool retry = false;
    std::vector<std::wstring> events;
};

class AppxInstallerCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The package folder lies inside the log session's root, so log_ must exist before SetUp
        // uses it, which its place as a member ensures.
        folder_ = log_.Root().Path() / "packages";
        std::filesystem::create_directories(folder_);
        // The two bundles differ in the case of their names and are created in reverse name order.
        // The wildcard case can so tell a sorted, case-blind match from one that takes files as
        // they were created. The text file must never match.
        std::ofstream(folder_ / "b.msixbundle") << "b";
        std::ofstream(folder_ / "A.MsixBundle") << "a";
        std::ofstream(folder_ / "notes.txt") << "n";
    }

    // Each call builds a new command around the fixture's shared sink and front, which keep their
    // records for the checks afterwards. Taking the table by value lets tests pass a braced list
    // and still gives Execute a named object of its own.
    bool Run(XMLUpdater::v3::AttributeTable attributes) {
        InstallCore::AppxInstallerCommand command(sink_, nullptr, front_);
        return command.Execute(attributes, &substitutor_, nullptr);
    }
    std::wstring Folder() const { return platform::Utf8ToWide(folder_.string()); }
    // Compares whole messages, not parts of them, so an expected line must match down to its final
    // full stop.
    bool Logged(const std::string& message) {
        const auto messages = log_.Messages();
        return std::find(messages.begin(), messages.end(), message) != messages.end();
    }

    InstallCore::testing::LoggedSession log_;
    std::filesystem::path folder_;
    XMLUpdater::v3::CSubstitutionManager substitutor_;
    std::shared_ptr<RecordingFront> front_ = std::make_shared<RecordingFront>();
    std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
};

// One row of the table: the input, the scripted answers of front and sink, and everything the
// command should do in response. An empty calls list means that the front must not be reached at
// all.
struct CommandCase {
    const char* label;
    XMLUpdater::v3::AttributeTable attributes;   // "<folder>" in a value stands for the test's package folder
    std::vector<std::int32_t> codes;
    bool retry;
    bool result;
    std::vector<std::wstring> calls;             // "<folder>" as above
    std::vector<std::wstring> events;
    const char* logged;                          // one line that must be logged, or nullptr
};

std::wstring WithFolder(std::wstring text, const std::wstring& folder) {
    const std::wstring mark = L"<folder>";
    // The search goes on behind the inserted folder, so the new text is not scanned again. Both
    // marks in "install <folder>/b.msixbundle | <folder>" are replaced this way.
    for (std::size_t at = text.find(mark); at != std::wstring::npos; at = text.find(mark, at + folder.size())) {
        text.replace(at, mark.size(), folder);
    }
    return text;
}

class AppxInstallerCommandCases : public AppxInstallerCommandTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(AppxInstallerCommandCases, DispatchesAndReports) {
    const CommandCase& c = GetParam();
    XMLUpdater::v3::AttributeTable attributes;
    // Only values are expanded. The attribute names are passed on exactly as the case wrote them.
    for (const auto& [name, value] : c.attributes) attributes[name] = WithFolder(value, Folder());
    front_->codes.assign(c.codes.begin(), c.codes.end());
    sink_->retry = c.retry;
    EXPECT_EQ(Run(attributes), c.result) << c.label;
    std::vector<std::wstring> calls;
    for (const std::wstring& call : c.calls) calls.push_back(WithFolder(call, Folder()));
    EXPECT_EQ(front_->calls, calls) << c.label;
    EXPECT_EQ(sink_->events, c.events) << c.label;
    if (c.logged != nullptr) {
        // The expected line is stored as narrow text, while WithFolder works on wide text, hence
        // the way there and back before the comparison.
        EXPECT_TRUE(Logged(platform::WideToUtf8(WithFolder(platform::Utf8ToWide(c.logged), Folder())))) << c.label;
    }
}

// Cases that give this family spare the command from reading it out of the package, so the
// one-letter files of SetUp can stand in for bundles.
const std::wstring kFamily = L"Demo.App_x5vn5ms9w1dbe";

// A failed install asks the sink whether to retry, while a failed update or uninstall only reports
// an error. A successful install announces the family; a successful update announces nothing. The
// action is matched in any case, but IgnoreError counts only as "TRUE" in capitals and does not
// excuse a missing action. The cap case scripts six failures for five allowed attempts: five calls
// and five questions are expected, and a sixth attempt would show up as an extra call.
INSTANTIATE_TEST_SUITE_P(
    Cases, AppxInstallerCommandCases,
    ::testing::Values(
        CommandCase{"action in capitals installs",
                    {{L"Action", L"Install"}, {L"PackageUri", L"<folder>/b.msixbundle"}, {L"PackageFamilyName", kFamily}},
                    {}, false, true, {L"install <folder>/b.msixbundle | "}, {L"installed " + kFamily}, nullptr},
        CommandCase{"wildcards take the first match in name order, any case",
                    {{L"Action", L"install"}, {L"PackageUri", L"<folder>/*.MSIXBUNDLE"}, {L"PackageFamilyName", kFamily},
                     {L"PackageDependencyUri", L"<folder>/deps"}},
                    {}, false, true, {L"install <folder>/A.MsixBundle | <folder>/deps"}, {L"installed " + kFamily},
                    "resolved uri: '<folder>/A.MsixBundle'."},
        CommandCase{"backslashes split the path too",
                    {{L"Action", L"install"}, {L"PackageUri", L"<folder>\\b.*"}, {L"PackageFamilyName", kFamily}},
                    {}, false, true, {L"install <folder>\\b.msixbundle | "}, {L"installed " + kFamily}, nullptr},
        CommandCase{"no match fails with error 2",
                    {{L"Action", L"install"}, {L"PackageUri", L"<folder>/*.appxbundle"}, {L"PackageFamilyName", kFamily}},
                    {}, false, false, {}, {},
                    "FindFirstFile failed for path '<folder>/*.appxbundle'.  Error - 2"},
        CommandCase{"a bare file name is not a path",
                    {{L"Action", L"install"}, {L"PackageUri", L"b.msixbundle"}, {L"PackageFamilyName", kFamily}},
                    {}, false, false, {}, {}, "'b.msixbundle' is not a path."},
        CommandCase{"unknown action fails", {{L"Action", L"remove"}, {L"PackageFamilyName", kFamily}}, {}, false, false, {},
                    {}, "Wrong action: remove"},
        CommandCase{"unknown action ignored", {{L"Action", L"remove"}, {L"IgnoreError", L"TRUE"}}, {}, false, true, {}, {},
                    "Wrong action: remove"},
        CommandCase{"lower-case true ignores nothing", {{L"Action", L"remove"}, {L"IgnoreError", L"true"}}, {}, false,
                    false, {}, {}, nullptr},
        CommandCase{"a missing action fails even when ignored", {{L"IgnoreError", L"TRUE"}}, {}, false, false, {}, {},
                    "Unable to read input paramters of INSTALL_APPX command"},
        CommandCase{"failed install asks once when the answer is no",
                    {{L"Action", L"install"}, {L"PackageUri", L"<folder>/b.msixbundle"}, {L"PackageFamilyName", kFamily}},
                    {-2147009296}, false, false, {L"install <folder>/b.msixbundle | "}, {L"retry 1 -2147009296"}, nullptr},
        CommandCase{"a retry that succeeds installs",
                    {{L"Action", L"install"}, {L"PackageUri", L"<folder>/b.msixbundle"}, {L"PackageFamilyName", kFamily}},
                    {5}, true, true, {L"install <folder>/b.msixbundle | ", L"install <folder>/b.msixbundle | "},
                    {L"retry 1 5", L"installed " + kFamily}, nullptr},
        CommandCase{"retries stop at the cap",
                    {{L"Action", L"install"}, {L"PackageUri", L"<folder>/b.msixbundle"}, {L"PackageFamilyName", kFamily}},
                    {7, 7, 7, 7, 7, 7}, true, false,
                    std::vector<std::wstring>(InstallCore::AppxInstallerCommand::kMaxInstallAttempts,
                                              L"install <folder>/b.msixbundle | "),
                    std::vector<std::wstring>(InstallCore::AppxInstallerCommand::kMaxInstallAttempts, L"retry 1 7"),
                    "Giving up the app-package install after 5 attempts"},
        CommandCase{"failed update reports an error",
                    {{L"Action", L"update"}, {L"PackageUri", L"<folder>/b.msixbundle"}, {L"PackageFamilyName", kFamily},
                     {L"SysPrep", L"TRUE"}},
                    {1627}, false, false, {L"update <folder>/b.msixbundle | "}, {L"error 1 1627"}, nullptr},
        CommandCase{"successful update reports nothing",
                    {{L"Action", L"UPDATE"}, {L"PackageUri", L"<folder>/b.msixbundle"}, {L"PackageFamilyName", kFamily}},
                    {}, false, true, {L"update <folder>/b.msixbundle | "}, {}, nullptr},
        CommandCase{"uninstall without a family passes it on empty",
                    {{L"Action", L"uninstall"}, {L"PackageUri", L"not resolved"}}, {160}, false, false, {L"remove "},
                    {L"error 1 160"}, "Empty packageFamilyName, continue, will try to get from pacakge uri."},
        CommandCase{"sysprep install passes the flag",
                    {{L"Action", L"install"}, {L"PackageUri", L"<folder>/b.msixbundle"}, {L"PackageFamilyName", kFamily},
                     {L"SysPrep", L"TRUE"}, {L"PackageDependencyUri", L"<folder>"}},
                    {}, false, true, {L"install <folder>/b.msixbundle | <folder> | sysprep"}, {L"installed " + kFamily},
                    nullptr}),
    [](const auto& info) {
        // GoogleTest accepts only letters, digits and underscores here, so "no match fails with
        // error 2" becomes "no_match_fails_with_error_2". Labels must still differ after this
        // change, because test names have to be unique.
        std::string name = info.param.label;
        for (char& c : name) {
            // The cast is needed because isalnum is undefined for negative values, which a plain
            // char can hold.
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        }
        return name;
    });

// With no family among the attributes the command has to look into the file, so this test needs a
// real bundle from the shared test packages. The install itself still goes to the recording front.
TEST_F(AppxInstallerCommandTest, AnEmptyFamilyIsReadFromTheBundle) {
    auto& packages = AppxTestPackages::Get();
    ASSERT_TRUE(packages.ready);
    EXPECT_TRUE(Run({{L"Action", L"install"}, {L"PackageUri", packages.WidePath("app-1.0.0.0.msixbundle")}}));
    EXPECT_EQ(sink_->events, std::vector<std::wstring>{L"installed " + AppxTestPackages::Family()});
    EXPECT_TRUE(Logged("Package family name from uri: " + platform::WideToUtf8(AppxTestPackages::Family()) + "."));
}

// The file is an app package but not a bundle, so no family can be read from it. The command must
// stop there, and the front sees no call.
TEST_F(AppxInstallerCommandTest, AFileThatIsNotABundleGivesNoFamily) {
    auto& packages = AppxTestPackages::Get();
    ASSERT_TRUE(packages.ready);
    EXPECT_FALSE(Run({{L"Action", L"install"}, {L"PackageUri", packages.WidePath("app1.appx")}}));
    EXPECT_TRUE(front_->calls.empty());
    EXPECT_TRUE(Logged("Faild to initialize AppxBundleManifestInfo, error: 160."));
    EXPECT_TRUE(Logged("Failed to resolve package family name."));
}

// Builds the command directly, since Run always passes the sink. Nobody can be asked about a retry
// here, so code 3 must end the command after one call. A second attempt would get 0 from the
// emptied list and turn the result into true.
TEST_F(AppxInstallerCommandTest, WithoutASinkTheResultIsTheCode) {
    InstallCore::AppxInstallerCommand command(nullptr, nullptr, front_);
    XMLUpdater::v3::AttributeTable attributes = {
        {L"Action", L"install"}, {L"PackageUri", Folder() + L"/b.msixbundle"}, {L"PackageFamilyName", kFamily}};
    front_->codes = {3};
    EXPECT_FALSE(command.Execute(attributes, &substitutor_, nullptr));
    EXPECT_EQ(front_->calls.size(), 1u);
}

}  // namespace
}  // namespace appx_installer_command_test
