/*
 * Checks which of read, write and run an entry's mode bits grant to given credentials. The table
 * varies owner, group and mode against one fixed user, and the facts are filled in by hand, so no
 * file or real account is needed.
 */
#include "platform/filesystem/ModeAccess.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace platform {
namespace mode_access_test {
namespace {

// The ids only have to differ from each other and from the 0 and 100 used below.
constexpr std::uint32_t kUser = 61990;
constexpr std::uint32_t kOwnGroup = 61991;
constexpr std::uint32_t kOtherGroup = 61992;  // one of the user's supplementary groups
constexpr std::uint32_t kForeign = 61993;     // neither the user nor a group of its

const ProcessCredentials kWho{kUser, kOwnGroup, {100, kOtherGroup}};

struct GrantCase {
    const char* name;
    unsigned owner;
    unsigned group;
    unsigned permissions;
    unsigned granted;
};

// Makes googletest print a case by its name instead of its raw bytes.
void PrintTo(const GrantCase& c, std::ostream* out) { *out << c.name; }

class ModeGrant : public ::testing::TestWithParam<GrantCase> {};

// One class decides, picked as the kernel picks it: never the best of the three.
TEST_P(ModeGrant, OneClassDecides) {
    const GrantCase& c = GetParam();
    EntryFacts facts;
    facts.type = EntryType::File;
    facts.owner = c.owner;
    facts.group = c.group;
    facts.permissions = c.permissions;
    EXPECT_EQ(ModeGrants(facts, kWho), c.granted);
}

// With mode 0077 the owner's digit is 0, so the owner gets nothing although group and others have
// 7. Mode 0730 gives a group member 3, write and run. In 07770 the leading 7 holds the special
// bits and the digit for others is 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModeGrant,
    ::testing::Values(GrantCase{"OwnersBitsForTheOwner", kUser, kForeign, 0640, kModeRead | kModeWrite},
                      GrantCase{"OwnerRefusedThoughOthersMay", kUser, kOwnGroup, 0077, 0},
                      GrantCase{"GroupBitsForTheOwnGroup", 0, kOwnGroup, 0750, kModeRead | kModeRun},
                      GrantCase{"GroupBitsForASupplementaryGroup", 0, kOtherGroup, 0730, kModeWrite | kModeRun},
                      GrantCase{"MemberRefusedThoughOthersMay", 0, kOtherGroup, 0707, 0},
                      GrantCase{"OthersBitsForTheRest", 0, kForeign, 0771, kModeRun},
                      GrantCase{"SpecialBitsGrantNothing", 0, kForeign, 07770, 0}),
    [](const ::testing::TestParamInfo<GrantCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mode_access_test
}  // namespace platform
