/*
 * Checks how install progress reaches the notify sink, first from the SETPROGRESS script command
 * and then from download callbacks. The script tests run XML through RunCommands and compare the
 * whole list the recording sink collected, so an extra, missing or misplaced report fails as much
 * as a wrong one. The download tests drive DownloadProgress directly through start, progress and
 * end, and check how a share given as text is laid on top of the percent that earlier downloads
 * reached.
 */
#include "InstallCore/src/InstallEngine/DownloadProgress.h"
#include "InstallCore/src/InstallEngine/ProgressCommand.h"
#include "InstallCore/tests/InstallEngine/InstallEngineTestSupport.h"

#include <gtest/gtest.h>

namespace InstallCore::testing {
namespace {

using Progress = RecordingNotify::Progress;

struct SetProgressCase {
    const char* name;
    std::string attributes;
    Progress reported;
};

class SetProgress : public InstallEngineTest, public ::testing::WithParamInterface<SetProgressCase> {};

TEST_P(SetProgress, ReportsTheStageAndPercentAsWritten) {
    // P is set to 50 so that the NotExpanded case can tell: if "[P]" were expanded, 50 would be
    // reported instead of 0.
    EXPECT_TRUE(RunCommands("<SETVAR Key=\"P\" Value=\"50\"/><SETPROGRESS " + GetParam().attributes + "/>"));
    EXPECT_EQ(notify_->progress, std::vector<Progress>{GetParam().reported});
}

// A number above 100 is capped, even one too big for 32 bits, and a negative one becomes 0. "5%"
// gives 0, not 5, because one stray character spoils the whole number here, unlike a download's
// share, where "60 percent" counts as 60.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetProgress,
    ::testing::Values(SetProgressCase{"Plain", "Type=\"download\" Percent=\"30\"", {kStageDownload, 30}},
                      SetProgressCase{"AboveHundred", "Type=\"extract\" Percent=\"150\"", {kStageExtract, 100}},
                      SetProgressCase{"TooLargeForThirtyTwoBits", "Type=\"launch\" Percent=\"99999999999\"",
                                      {kStageLaunch, 100}},
                      SetProgressCase{"PercentSign", "Type=\"initialize\" Percent=\"5%\"", {kStageInitialize, 0}},
                      SetProgressCase{"Negative", "Type=\"install\" Percent=\"-5\"", {kStageInstall, 0}},
                      SetProgressCase{"MixedCaseType", "Type=\"Install\" Percent=\"7\"", {kStageInstall, 7}},
                      SetProgressCase{"UnknownType", "Type=\"finish\" Percent=\"100\"", {kStageOther, 100}},
                      SetProgressCase{"NotExpanded", "Type=\"install\" Percent=\"[P]\"", {kStageInstall, 0}},
                      SetProgressCase{"NothingGiven", "", {kStageOther, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InstallEngineTest, ProgressStepsArriveInScriptOrderAcrossScripts) {
    EXPECT_TRUE(RunCommands("<SETPROGRESS Type=\"initialize\" Percent=\"0\"/><SETPROGRESS Type=\"download\" "
                            "Percent=\"40\"/>"));
    EXPECT_TRUE(RunCommands("<SETPROGRESS Type=\"install\" Percent=\"90\"/><SETPROGRESS Type=\"launch\" "
                            "Percent=\"100\"/>"));
    // The sink is not emptied between the two runs, so one list covers both scripts.
    EXPECT_EQ(notify_->progress, (std::vector<Progress>{{kStageInitialize, 0},
                                                         {kStageDownload, 40},
                                                         {kStageInstall, 90},
                                                         {kStageLaunch, 100}}));
}

TEST(SetProgressWithoutSink, Succeeds) {
    LoggedSession log;
    // The null pointer is the sink: with nobody to tell, the command still has to succeed.
    const auto command = std::make_unique<ProgressCommand>(nullptr);
    XMLUpdater::v3::AttributeTable attributes{{L"Percent", L"10"}, {L"Type", L"install"}};
    EXPECT_TRUE(command->Execute(attributes, nullptr, nullptr));
}

// Two downloads, each reported every 100 of 1000 bytes, whose extra texts give shares of 40 and 60.
TEST(DownloadProgressBands, EachDownloadFillsItsShareFromThePercentReached) {
    auto notify = std::make_shared<RecordingNotify>();
    DownloadProgress progress(notify, nullptr);
    std::vector<Progress> expected;
    progress.start(L"first", L"40");
    for (std::uint64_t received = 100; received <= 1000; received += 100) {
        progress.progress(L"first", L"40", 1000, received, 100);
        // A repeated byte count sends nothing new.
        progress.progress(L"first", L"40", 1000, received, 0);
        // Whole-number division rounds down within the share: 300 of 1000 bytes in a share of 40
        // gives 12.
        expected.push_back({kStageDownload, static_cast<std::int32_t>(received * 40 / 1000)});
    }
    progress.end(L"first", 0, 0);
    progress.start(L"second", L"60 percent");
    for (std::uint64_t received = 100; received <= 1000; received += 100) {
        progress.progress(L"second", L"60 percent", 1000, received, 100);
        // The second share starts at the 40 already reached: 500 of 1000 bytes gives 40 + 30 = 70.
        expected.push_back({kStageDownload, static_cast<std::int32_t>(40 + received * 60 / 1000)});
    }
    EXPECT_EQ(notify->progress, expected);

    // Past 100 nothing new is reported, and an unknown size reports nothing.
    const std::size_t reported = notify->progress.size();
    progress.start(L"third", L"50");
    // Half of a 50 share on top of 100 would be 125; the sink must see neither that nor a second
    // 100.
    progress.progress(L"third", L"50", 1000, 500, 500);
    progress.progress(L"third", L"50", 0, 500, 500);
    EXPECT_EQ(notify->progress.size(), reported);
}

TEST(DownloadProgressBands, ShareComesFromTheLeadingNumberWithinZeroToHundred) {
    struct Case {
        const wchar_t* extra;
        // A negative value marks the texts whose share is 0, which are checked in a branch of
        // their own.
        std::int32_t percentAtEnd;
    };
    for (const Case c : {Case{L"", -1}, Case{L"abc", -1}, Case{L"250", 100}, Case{L" 30x", 30}, Case{L"-20", -1}}) {
        // Each case needs a new object, because the percent reached adds up over the downloads of
        // one DownloadProgress.
        auto notify = std::make_shared<RecordingNotify>();
        DownloadProgress progress(notify, nullptr);
        progress.start(L"id", c.extra);
        // All 10 of 10 bytes have arrived, so the percent reported is the share itself.
        progress.progress(L"id", c.extra, 10, 10, 10);
        if (c.percentAtEnd < 0) {
            // A share of 0 reports 0 once: the first report differs from "nothing reported yet".
            ASSERT_EQ(notify->progress.size(), 1u) << platform::WideToUtf8(c.extra);
            EXPECT_EQ(notify->progress[0].percent, 0);
        } else {
            EXPECT_EQ(notify->progress, (std::vector<Progress>{{kStageDownload, c.percentAtEnd}}));
        }
    }
}

}  // namespace
}  // namespace InstallCore::testing
