/*
 * Drives content_state, which holds the table in use and replaces it only with a higher version.
 * refresh_content looks in the module folder, the host folder and the newest version folder, at
 * most once per second; get_content also looks beside the file being checked; publish_content
 * installs a candidate. The tests move time by hand through now_ and count file reads through
 * reads_, so they can tell a skipped lookup from one that found nothing.
 */
#include "cv-av-sig-lib/trust/content_state.h"

#include "cv-av-sig-lib/tests/content_test_support.h"
#include "cv-av-sig-lib/trust/content_builtin.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace ctp::trust {
namespace {

namespace fs = std::filesystem;
using testing::ContentText;
using testing::Wide;

// The clock counts in units of 100 nanoseconds, so 10,000,000 of them make a second.
constexpr std::uint64_t second = 10'000'000;

class ContentState : public testing::ContentCab {
protected:
    content_state::folders Places() {
        return {Wide(root_.Path() / "module"), Wide(root_.Path() / "host"),
                Wide(root_.Path() / "content" / "av-trust")};
    }

    // The clock callback reads now_ through the fixture at each call, so a test can move time
    // after the state is built. The state must not outlive the fixture.
    std::unique_ptr<content_state> MakeState(content_state::folders places) {
        return std::make_unique<content_state>(std::move(places), cache_, [this] { return now_; }, CountingReader());
    }

    // Content without rows is enough here, because publication is decided by the version.
    static std::shared_ptr<const content> Version(std::uint64_t version) {
        return std::make_shared<const content>(content{version, {}});
    }

    std::uint64_t now_ = 5 * second;
};

TEST_F(ContentState, StartsBuiltinAndPublishesOnlyHigherVersions) {
    auto state = MakeState(Places());
    EXPECT_EQ(state->current(), builtin_content());

    // Plants one cached result to see what becomes of it. It stays when version 7 ties with the
    // builtin table and is refused, and goes when version 8 is published, as an answer found under
    // one table need not hold under the next.
    cache_.store(journal_info{}, flags::is_corvane, L"x");
    const auto lower = Version(7);
    EXPECT_EQ(state->publish_content(lower), builtin_content());
    EXPECT_EQ(cache_.entries().size(), 1u);  // nothing published, results stay

    const auto higher = Version(8);
    EXPECT_EQ(state->publish_content(higher), higher);
    EXPECT_EQ(state->current(), higher);
    EXPECT_TRUE(cache_.entries().empty());

    // Gives the higher of the held and the offered content: 8 against 3 keeps the held one, 20 is
    // handed back.
    EXPECT_EQ(state->newest_content(Version(3)), higher);
    const auto newer = Version(20);
    EXPECT_EQ(state->newest_content(newer), newer);
}

TEST_F(ContentState, RefreshRunsAtMostOncePerSecond) {
    MakeCab({{"cv-av-trust.bin", ContentText(9)}}, true, "module");
    auto state = MakeState(Places());

    const auto first = state->refresh_content(builtin_content());
    EXPECT_EQ(first->version, 9u);
    EXPECT_EQ(state->current(), first);
    const int reads = reads_;

    MakeCab({{"cv-av-trust.bin", ContentText(10)}}, true, "module");
    // One tick short of a second still returns the old content, although version 10 is already on
    // disk. The next tick makes it exactly a second, and that is enough.
    now_ += second - 1;
    EXPECT_EQ(state->refresh_content(first), first);
    EXPECT_EQ(reads_, reads);  // no disk access inside the second

    now_ += 1;
    EXPECT_EQ(state->refresh_content(first)->version, 10u);
}

TEST_F(ContentState, RefreshTakesTheNewestOfModuleHostAndContentRoot) {
    MakeCab({{"cv-av-trust.bin", ContentText(9)}}, true, "module");
    MakeCab({{"cv-av-trust.bin", ContentText(12)}}, true, "host");
    MakeCab({{"cv-av-trust.bin", ContentText(11)}}, true, "content/av-trust/3.0.0.1");
    MakeCab({{"cv-av-trust.bin", ContentText(40)}}, true, "content/av-trust/2.0");
    auto state = MakeState(Places());
    EXPECT_EQ(state->refresh_content(builtin_content())->version, 12u);
}

TEST_F(ContentState, HostFolderEqualToModuleFolderIsReadOnce) {
    MakeCab({{"cv-av-trust.bin", ContentText(9)}}, true, "module");
    auto places = Places();
    places.host = places.module;
    // The same folder spelled with backslashes. A plain text comparison would see two folders and
    // read the cabinet twice.
    std::replace(places.host.begin(), places.host.end(), L'/', L'\\');
    auto state = MakeState(places);
    EXPECT_EQ(state->refresh_content(builtin_content())->version, 9u);
    EXPECT_EQ(reads_, 1);
}

TEST_F(ContentState, CabBesideACheckedFileIsTakenAtOnce) {
    auto state = MakeState(Places());
    ASSERT_EQ(state->refresh_content(builtin_content()), builtin_content());  // uses up this second's refresh
    const auto cab = MakeCab({{"cv-av-trust.bin", ContentText(15)}}, true, "elsewhere");
    // checked.exe is never created; only its folder matters for the lookup.
    const auto used = state->get_content(Wide(cab.parent_path() / "checked.exe"), builtin_content());
    EXPECT_EQ(used->version, 15u);
    EXPECT_EQ(state->current(), used);
}

TEST_F(ContentState, CabBesideAFileInTheModuleFolderWaitsForTheNextRefresh) {
    auto state = MakeState(Places());
    ASSERT_EQ(state->refresh_content(builtin_content()), builtin_content());
    const auto cab = MakeCab({{"cv-av-trust.bin", ContentText(15)}}, true, "module");
    const auto file = Wide(cab.parent_path() / "checked.exe");
    // The module folder is left to the timed refresh, so the new cabinet goes unseen until a
    // second has passed, even though it lies beside the file.
    EXPECT_EQ(state->get_content(file, builtin_content()), builtin_content());
    now_ += second;
    EXPECT_EQ(state->get_content(file, builtin_content())->version, 15u);
}

TEST_F(ContentState, UnsignedOrOlderCabBesideAFileIsPassedOver) {
    auto state = MakeState(Places());
    // Version 30 would win on its number and fails only for the missing signature. The cabinet
    // below is signed but fails with 6 against 7.
    const auto unsigned_cab = MakeCab({{"cv-av-trust.bin", ContentText(30)}}, false, "unsigned");
    EXPECT_EQ(state->get_content(Wide(unsigned_cab.parent_path() / "a.exe"), builtin_content()), builtin_content());
    const auto old_cab = MakeCab({{"cv-av-trust.bin", ContentText(6)}}, true, "old");
    EXPECT_EQ(state->get_content(Wide(old_cab.parent_path() / "a.exe"), builtin_content()), builtin_content());
    EXPECT_EQ(state->current(), builtin_content());
}

TEST_F(ContentState, DefaultContentRootIsUnderProgramData) {
    const auto expected = platform::MachinePath(platform::MachinePlace::ProgramData) / "Corvane/QDX/content/av-trust";
    EXPECT_EQ(fs::path(platform::WideToUtf8(default_content_root())), expected);
}

TEST_F(ContentState, ConcurrentPublicationsOnlyMoveForward) {
    auto state = MakeState(Places());
    std::vector<std::thread> threads;
    for (std::uint64_t t = 0; t < 8; ++t) {
        threads.emplace_back([&state, t] {
            // Thread t offers 8 + t, 16 + t and so on, so the eight threads together offer each
            // version from 8 to 399 exactly once.
            for (std::uint64_t v = 8 + t; v < 400; v += 8) {
                const auto candidate = Version(v);
                const auto result = state->publish_content(candidate);
                // Another thread may have published something higher in between, so the result is
                // at least v, not exactly v.
                EXPECT_GE(result->version, v);
                // Version 0 can never win, so this reads the held version without offering a real
                // candidate.
                EXPECT_GE(state->newest_content(Version(0))->version, v);
            }
        });
    }
    // The threads use state by reference and must end before it is destroyed. Whatever the order,
    // the highest version offered, 399 from the last thread, must remain.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(state->current()->version, 399u);
}

}  // namespace
}  // namespace ctp::trust
