#include "InstallCore/src/Utility/Guid.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using InstallCore::CLSIDFromString;
using InstallCore::CO_E_CLASSSTRING;
using InstallCore::GUID;
using InstallCore::StringFromGUID2;

TEST(Guid, FormatsTheBracedUpperCaseForm) {
    const GUID guid{0xDEADBEEFu, 0x0123, 0xABCD, {0x00, 0xFF, 0x10, 0x20, 0x30, 0x40, 0x50, 0x6A}};
    wchar_t text[64];
    EXPECT_EQ(StringFromGUID2(guid, text, 64), 39);
    EXPECT_STREQ(text, L"{DEADBEEF-0123-ABCD-00FF-10203040506A}");

    wchar_t small[39];
    EXPECT_EQ(StringFromGUID2(guid, small, 39), 39);
    wchar_t tooSmall[38] = {L'x'};
    EXPECT_EQ(StringFromGUID2(guid, tooSmall, 38), 0);
    EXPECT_EQ(tooSmall[0], L'x');
}

TEST(Guid, ParsesWhatItFormatsInEitherCase) {
    const GUID guid{0x0A1B2C3Du, 0x4E5F, 0x6071, {0x82, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8, 0xF9}};
    wchar_t text[39];
    ASSERT_EQ(StringFromGUID2(guid, text, 39), 39);
    GUID parsed;
    EXPECT_EQ(CLSIDFromString(text, &parsed), 0);
    EXPECT_EQ(parsed, guid);
    EXPECT_EQ(CLSIDFromString(L"{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}", &parsed), 0);
    EXPECT_EQ(parsed, guid);
}

class GuidRejects : public ::testing::TestWithParam<const wchar_t*> {};

TEST_P(GuidRejects, LeavesTheTargetAlone) {
    GUID parsed{7, 7, 7, {7, 7, 7, 7, 7, 7, 7, 7}};
    const GUID before = parsed;
    EXPECT_EQ(CLSIDFromString(GetParam(), &parsed), CO_E_CLASSSTRING);
    EXPECT_EQ(parsed, before);
}

INSTANTIATE_TEST_SUITE_P(Texts, GuidRejects,
                         ::testing::Values(L"", L"1234", L"{1234}", L"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9",
                                           L"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9",
                                           L"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}x",
                                           L"{0A1B2C3D-4E5F-6071-82934-A4B5C6D7E8F}",
                                           L"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8FG}",
                                           L"{0A1B2C3D 4E5F-6071-8293-A4B5C6D7E8F9}",
                                           L"{+A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}"));

TEST(Guid, NullTextIsRefused) {
    GUID parsed;
    EXPECT_EQ(CLSIDFromString(nullptr, &parsed), CO_E_CLASSSTRING);
}

}  // namespace
