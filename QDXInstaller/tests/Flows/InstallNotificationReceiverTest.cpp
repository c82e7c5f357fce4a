#include "InstallCore/src/DataModel/EventManager.h"
#include "InstallCore/src/DataModel/EventSequence.h"
#include "InstallCore/src/Utility/JSONParser.h"
#include "InstallCore/src/Utility/ThreadPool.h"
#include "QDXInstaller/src/Flows/InstallNotificationReceiver.h"
#include "QDXInstaller/tests/Flows/FlowTestSupport.h"
#include "InstallCore/tests/Integration/CoreLogTestSupport.h"
#include "platform/text/TextEncoding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace install_notification_receiver_test {
namespace {

struct Sent {
    std::int32_t type;
    std::int32_t percent;
    bool final;
    bool operator==(const Sent&) const = default;
};

// A receiver over a real event manager; every progress event it sends is recorded in order.
class ReceiverTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pool_.Start());
        sequence_ = std::make_shared<InstallCore::EventSequence>([this](const std::string& name, const std::wstring& data) {
            std::scoped_lock lock(lock_);
            if (name == "install.progress.update") {
                InstallCore::JSONParser document;
                ASSERT_TRUE(document.Parse(data));
                Sent sent{0, 0, false};
                document.GetInt(L"type", sent.type);
                document.GetInt(L"progress_percent", sent.percent);
                document.GetBool(L"final", sent.final);
                sent_.push_back(sent);
            } else {
                other_.emplace_back(name, data);
            }
        });
        handles_.push_back(events_.SubscribeInOrder("Install.Progress.Update", sequence_));
        handles_.push_back(events_.SubscribeInOrder("InstallCondition.WebViewRequired", sequence_));
    }
    void TearDown() override { pool_.Stop(true); }

    std::vector<Sent> SentSoFar() {
        while (events_.HasPendingJobs()) events_.RunPendingJobs();
        std::scoped_lock lock(lock_);
        return sent_;
    }
    std::vector<std::int32_t> Percents() {
        std::vector<std::int32_t> percents;
        for (const Sent& sent : SentSoFar()) percents.push_back(sent.percent);
        return percents;
    }

    flow_test_support::Models models_;
    InstallCore::ThreadPool pool_{2, 1, false};
    InstallCore::EventManager events_{pool_};
    std::shared_ptr<InstallCore::EventSequence> sequence_;
    std::vector<InstallCore::EventManager::ListenerHandle> handles_;
    std::mutex lock_;
    std::vector<Sent> sent_;
    std::vector<std::pair<std::string, std::wstring>> other_;
};

TEST_F(ReceiverTest, PhasesAddUpByTheirWeights) {
    Installer::InstallNotificationReceiver receiver(events_, models_.settings, 1);
    receiver.BeginInstructionFile();
    receiver.OnProgress(1, 100);  // 6.25
    receiver.OnProgress(2, 50);   // + 25 = 31.25
    receiver.OnProgress(4, 0);    // phase 2 counts 100: 6.25 + 50 = 56.25
    receiver.OnProgress(4, 50);   // + 12.5 = 68.75
    receiver.OnProgress(7, 40);   // an unknown phase adds nothing itself (phase 4 now counts 100) and is still sent
    receiver.OnProgress(0, 90);   // nothing is sent
    const std::vector<Sent> expected = {{1, 6, false}, {2, 31, false}, {4, 56, false}, {4, 69, false}, {7, 81, false}};
    EXPECT_EQ(SentSoFar(), expected);
    receiver.SendFinalProgress();
    EXPECT_EQ(SentSoFar().back(), (Sent{7, 100, true}));
}

TEST_F(ReceiverTest, HalvesRoundAwayFromZero) {
    Installer::InstallNotificationReceiver receiver(events_, models_.settings, 1);
    receiver.BeginInstructionFile();
    receiver.OnProgress(4, 50);  // 12.5
    EXPECT_EQ(Percents(), std::vector<std::int32_t>{13});
}

// The second file starts where the first ended and never below; its phases start from nothing.
TEST_F(ReceiverTest, EachFileStartsItsPhasesAgainAndTheValueNeverFalls) {
    Installer::InstallNotificationReceiver receiver(events_, models_.settings, 2);
    receiver.BeginInstructionFile();
    for (const auto& [phase, percent] : std::vector<std::pair<int, int>>{{1, 100}, {2, 100}, {3, 100}, {4, 100}, {5, 100}}) {
        receiver.OnProgress(phase, percent);
    }
    receiver.BeginInstructionFile();
    receiver.OnProgress(1, 0);
    receiver.OnProgress(1, 100);
    receiver.OnProgress(2, 50);
    receiver.OnProgress(4, 100);
    receiver.OnProgress(5, 100);
    receiver.SendFinalProgress();
    const std::vector<std::int32_t> percents = Percents();
    // First file: 6.25, 56.25, 68.75, 93.75, 100 over two files.
    const std::vector<std::int32_t> expected = {3, 28, 34, 47, 50,
                                                // second file: 100 done plus its own phases, halved
                                                50, 53, 66, 91, 94, 100};
    EXPECT_EQ(percents, expected);
    for (std::size_t i = 1; i < percents.size(); ++i) EXPECT_GE(percents[i], percents[i - 1]);
}

TEST_F(ReceiverTest, FailureRecordNamesThePhaseAndTheLastError) {
    struct Case {
        int phase;
        int percent;
        std::vector<std::pair<int, int>> errors;  // kind, detail
        int exitCode;
        Installer::InstallError expected;
    };
    const std::vector<Case> cases = {
        {2, 35, {{1, -2147009281}}, -1,
         {L"download_progress_percent=35;error=-2147009281;appx_error_0x80073CFF", -2147009281, 3}},
        {1, 20, {}, -1, {L"process_progress_percent=20;error=-1;", -1, 7}},
        {1, 20, {{1, 5}}, -1, {L"process_progress_percent=20;error=5;appx_error_0x00000005", 5, 1}},
        {3, 70, {{9, 12}}, 0, {L"extract_progress_percent=70;error=12;", 12, 4}},
        {4, 10, {}, 3, {L"install_progress_percent=10;error=3;", 3, 5}},
        {5, 99, {}, -1, {L"service_startup_progress_percent=99;error=-1;", -1, 6}},
    };
    for (const Case& entry : cases) {
        Installer::InstallNotificationReceiver receiver(events_, models_.settings, 1);
        receiver.BeginInstructionFile();
        receiver.OnProgress(entry.phase, entry.percent);
        for (const auto& [kind, detail] : entry.errors) receiver.OnError(kind, detail);
        std::vector<Installer::InstallError> errors = {{L"earlier", 1, 2}};
        receiver.ComposeFailureRecord(errors, entry.exitCode);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors.back().DebugInfo, entry.expected.DebugInfo);
        EXPECT_EQ(errors.back().Error, entry.expected.Error);
        EXPECT_EQ(errors.back().ErrorType, entry.expected.ErrorType);
        EXPECT_TRUE(SentSoFar().back().final);
    }
}

TEST_F(ReceiverTest, InstructionErrorsAreRecordedUnlessIgnorable) {
    Installer::InstallNotificationReceiver receiver(events_, models_.settings, 1);
    receiver.BeginInstructionFile();
    receiver.OnInstructionError(L"COPYFILE", 2, {{L"dest", L"C:\\a b"}}, false);
    receiver.OnInstructionError(L"COPYFILE", 3, {{L"dest", L"x"}}, true);
    EXPECT_FALSE(receiver.OnErrorRetry(7, 4));
    std::vector<Installer::InstallError> errors;
    receiver.ComposeFailureRecord(errors, -1);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].DebugInfo, L"dest=\"C:\\a b\";");
    EXPECT_EQ(errors[0].ErrorType, 7);
    EXPECT_EQ(errors[1].DebugInfo, L"process_progress_percent=0;error=4;");
}

struct SecretInstructionCase {
    const char* name;
    const wchar_t* attribute;
    const wchar_t* value;
    bool ignorable;
    std::wstring shown;  // the attribute as the line and the record show it
};

class SecretInstructionError : public ReceiverTest, public ::testing::WithParamInterface<SecretInstructionCase> {};

// An instruction's attributes are the script's: the failure line and the record the page's debug_info and the
// telemetry label receive keep a URL's host, port and path, never its user information.
TEST_P(SecretInstructionError, LineAndKeptRecordHoldNoUserInformationOfAUrl) {
    const SecretInstructionCase& c = GetParam();
    InstallCore::testing::LoggedSession session;
    Installer::InstallNotificationReceiver receiver(events_, models_.settings, 1);
    receiver.BeginInstructionFile();
    receiver.OnInstructionError(L"EXECUTE_LOCAL_EX", 3, {{c.attribute, c.value}}, c.ignorable);
    std::vector<Installer::InstallError> errors;
    receiver.ComposeFailureRecord(errors, -1);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].DebugInfo,
              c.ignorable ? std::wstring(L"process_progress_percent=0;error=-1;")
                          : L"process_progress_percent=0;error=3;" + c.shown);
    const std::string line = std::string(c.ignorable ? "Ignorable error" : "Error") +
                             " encountered while executing XML instruction. Error=3;" + platform::WideToUtf8(c.shown) +
                             "\\n";
    const std::vector<std::string> messages = session.Messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), line), messages.end()) << line;
    for (const std::string& message : messages) EXPECT_EQ(message.find("s3cr3tPW"), std::string::npos) << message;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SecretInstructionError,
    ::testing::Values(
        SecretInstructionCase{"QuotedParam", L"Param", L"https://user:s3cr3tPW@127.0.0.1:1/u.xml user:pw@h 3", false,
                              L"Param=\"https://[REDACTED]@127.0.0.1:1/u.xml user:pw@h 3\";"},
        SecretInstructionCase{"Command", L"Command", L"/opt/https://user:s3cr3tPW@127.0.0.1:1/tool", false,
                              L"Command=/opt/https://[REDACTED]@127.0.0.1:1/tool;"},
        SecretInstructionCase{"Ignorable", L"Param", L"https://user:s3cr3tPW@127.0.0.1:1/u.xml", true,
                              L"Param=https://[REDACTED]@127.0.0.1:1/u.xml;"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReceiverTest, PhaseTimesAreSavedOnlyForPhasesThatFollowedAnother) {
    {
        Installer::InstallNotificationReceiver receiver(events_, models_.settings, 1);
        receiver.SetEnvironment(std::make_shared<Installer::InstallEnvironment>(std::weak_ptr<InstallCore::InstallEngine>()));
        receiver.BeginInstructionFile();
        receiver.OnProgress(2, 10);  // the first phase of a file starts no timer
        receiver.OnProgress(4, 10);
        receiver.OnAppxInstalled(L"Family_123");
    }
    int value = -1;
    EXPECT_FALSE(models_.settings.GetInt("Performance.Product.DownloadTime", value));
    EXPECT_TRUE(models_.settings.GetInt("Performance.Product.InstallTime", value));
    EXPECT_GE(value, 0);
    std::wstring family;
    EXPECT_TRUE(models_.settings.GetString("Product.PackageFamilyName", family));
    EXPECT_EQ(family, L"Family_123");
}

}  // namespace
}  // namespace install_notification_receiver_test
