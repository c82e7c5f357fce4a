/*
 * Feeds argument lists to LaunchRequest::Parse and checks which are accepted, which Source they
 * map to and which line describes them. An empty list is a valid request with Source::None, and an
 * unrecognised place after the prefix is still accepted as Source::Other.
 */
#include "product/src/LaunchRequest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace launch_request_test {
namespace {

using Source = QdxDemo::LaunchRequest::Source;

// In rows with accepted false, source and line are only fillers, since the test returns before
// comparing them.
struct RequestCase {
    const char* name;
    std::vector<std::string> arguments;
    bool accepted;
    Source source;
    std::string line;
};

class LaunchRequestTable : public ::testing::TestWithParam<RequestCase> {};

TEST_P(LaunchRequestTable, ParsesTheShortcutsPlace) {
    const RequestCase& c = GetParam();
    const auto request = QdxDemo::LaunchRequest::Parse(c.arguments);
    // Must be an assertion that stops the test: the code below dereferences the optional.
    ASSERT_EQ(request.has_value(), c.accepted);
    if (!request) return;
    EXPECT_EQ(request->GetSource(), c.source);
    EXPECT_EQ(request->OpenedFromLine(), c.line);
}

// The refused rows show that the prefix must begin the argument and that a valid argument does not
// excuse a second one.
INSTANTIATE_TEST_SUITE_P(
    Cases, LaunchRequestTable,
    ::testing::Values(
        RequestCase{"ByHand", {}, true, Source::None, ""},
        RequestCase{"TaskBar", {"/source:task_bar"}, true, Source::TaskBar, "Opened from the taskbar"},
        RequestCase{"StartMenu", {"/source:start_menu"}, true, Source::StartMenu, "Opened from the start menu"},
        RequestCase{"Desktop", {"/source:desktop"}, true, Source::Desktop, "Opened from the desktop"},
        RequestCase{"UnknownPlace", {"/source:notification_area"}, true, Source::Other, "Opened from a shortcut"},
        RequestCase{"CaseMatters", {"/source:Desktop"}, true, Source::Other, "Opened from a shortcut"},
        RequestCase{"OtherOption", {"--self-check"}, false, Source::None, ""},
        RequestCase{"PrefixOnlyInside", {"x/source:desktop"}, false, Source::None, ""},
        RequestCase{"TwoArguments", {"/source:desktop", "--status"}, false, Source::None, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace launch_request_test
