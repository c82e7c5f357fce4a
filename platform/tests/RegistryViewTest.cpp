// The 32-bit and 64-bit views of the machine hive.
#include "platform/registry/Registry.h"
#include "platform/testing/RegistryTestKey.h"
#include "platform/testing/TestMachineRoot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace platform {
namespace {

using Key = platform::testing::RegistryKey;

// Reduces an open to its status code for one-line checks. The key is local, so callers cannot go
// on using what was opened.
LSTATUS OpenCode(HKEY root, const wchar_t* path, REGSAM access) {
    Key key;
    return RegOpenKeyEx(root, path, 0, access, key.Out());
}

// Counterpart of OpenCode that creates. An existing key also gives ERROR_SUCCESS, so success alone
// does not prove the key is new.
LSTATUS CreateCode(HKEY root, const wchar_t* path, REGSAM access) {
    Key key;
    return RegCreateKeyEx(root, path, 0, nullptr, 0, access, nullptr, key.Out(), nullptr);
}

// A key created in a view, and where it really lands (paths as the 64-bit view names them).
struct ViewCase {
    const char* name;
    HKEY root;
    // The view flag added to the access rights; 0 leaves the choice to the default.
    REGSAM view;
    const wchar_t* created;
    const wchar_t* landsAt;
    // A path that must stay absent, which proves the key went to one place and was not made in
    // both views.
    const wchar_t* notAt;
};

// Lets gtest name the case in its messages instead of printing pointers and raw bytes.
std::ostream& operator<<(std::ostream& out, const ViewCase& c) { return out << c.name; }

// A fresh machine_ for each case matters here: several cases use SOFTWARE\Vendor\App, and a key
// left behind would break the notAt check.
class ViewRedirection : public ::testing::TestWithParam<ViewCase> {
protected:
    platform::testing::TestMachineRoot machine_;
};

// Creates through the view under test but looks up landsAt and notAt with the 64-bit flag, because
// that view takes paths literally and so shows the real position.
TEST_P(ViewRedirection, PutsTheKeyWhereTheViewSays) {
    const ViewCase& c = GetParam();
    ASSERT_EQ(CreateCode(c.root, c.created, KEY_ALL_ACCESS | c.view), ERROR_SUCCESS);
    EXPECT_EQ(OpenCode(c.root, c.landsAt, KEY_READ | KEY_WOW64_64KEY), ERROR_SUCCESS);
    EXPECT_EQ(OpenCode(c.root, c.notAt, KEY_READ | KEY_WOW64_64KEY), ERROR_FILE_NOT_FOUND);
    // The same view finds it again under the name it was created with.
    EXPECT_EQ(OpenCode(c.root, c.created, KEY_READ | c.view), ERROR_SUCCESS);
}

// In Software32, SOFTWARE\Vendor\App gains WOW6432Node after SOFTWARE. A path that already names
// WOW6432Node is left alone, so the node is never doubled. Keys outside SOFTWARE and those of the
// current user keep their path even with the 32-bit flag.
INSTANTIATE_TEST_SUITE_P(
    Views, ViewRedirection,
    ::testing::Values(
        ViewCase{"Software32", HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, L"SOFTWARE\\Vendor\\App",
                 L"SOFTWARE\\WOW6432Node\\Vendor\\App", L"SOFTWARE\\Vendor\\App"},
        ViewCase{"Software64", HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, L"SOFTWARE\\Vendor\\App", L"SOFTWARE\\Vendor\\App",
                 L"SOFTWARE\\WOW6432Node\\Vendor\\App"},
        ViewCase{"DefaultViewIs64Bit", HKEY_LOCAL_MACHINE, 0, L"SOFTWARE\\Vendor\\App", L"SOFTWARE\\Vendor\\App",
                 L"SOFTWARE\\WOW6432Node\\Vendor\\App"},
        ViewCase{"SoftwareMatchedWithoutCase", HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, L"software\\Vendor",
                 L"SOFTWARE\\WOW6432Node\\Vendor", L"SOFTWARE\\Vendor"},
        ViewCase{"OutsideSoftwareIsShared", HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, L"SYSTEM\\Vendor", L"SYSTEM\\Vendor",
                 L"SOFTWARE\\WOW6432Node\\SYSTEM\\Vendor"},
        ViewCase{"RedirectedPathIsNotRedirectedTwice", HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY,
                 L"SOFTWARE\\WOW6432Node\\Vendor", L"SOFTWARE\\WOW6432Node\\Vendor",
                 L"SOFTWARE\\WOW6432Node\\WOW6432Node\\Vendor"},
        ViewCase{"CurrentUserIsNotRedirected", HKEY_CURRENT_USER, KEY_WOW64_32KEY, L"SOFTWARE\\Vendor",
                 L"SOFTWARE\\Vendor", L"SOFTWARE\\WOW6432Node\\Vendor"}),
    [](const ::testing::TestParamInfo<ViewCase>& info) { return std::string(info.param.name); });

class RegistryViews : public ::testing::Test {
protected:
    platform::testing::TestMachineRoot machine_;
};

// HKEY_CLASSES_ROOT stands for SOFTWARE\Classes of the machine hive, so in the 32-bit view CLSID\X
// must land below SOFTWARE\WOW6432Node\Classes. The two lookups pass no view flag and therefore
// use the 64-bit default.
TEST_F(RegistryViews, ClassesRootIn32BitViewIsTheRedirectedClassesKey) {
    ASSERT_EQ(CreateCode(HKEY_CLASSES_ROOT, L"CLSID\\X", KEY_ALL_ACCESS | KEY_WOW64_32KEY), ERROR_SUCCESS);
    EXPECT_EQ(OpenCode(HKEY_LOCAL_MACHINE, L"SOFTWARE\\WOW6432Node\\Classes\\CLSID\\X", KEY_READ), ERROR_SUCCESS);
    EXPECT_EQ(OpenCode(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Classes\\CLSID\\X", KEY_READ), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryViews, PathsBelowA32BitHandleAreRedirected) {
    Key root;
    // A null path opens the root itself. Nothing is redirected yet, but the handle remembers the
    // 32-bit view for later calls.
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY, root.Out()),
              ERROR_SUCCESS);
    // No view is given here, so the redirection can only come from the handle.
    ASSERT_EQ(CreateCode(root.Get(), L"SOFTWARE\\Relative", KEY_ALL_ACCESS), ERROR_SUCCESS);
    EXPECT_EQ(OpenCode(HKEY_LOCAL_MACHINE, L"SOFTWARE\\WOW6432Node\\Relative", KEY_READ), ERROR_SUCCESS);
    EXPECT_EQ(OpenCode(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Relative", KEY_READ), ERROR_FILE_NOT_FOUND);
    // A view asked for in the call wins over the handle's.
    ASSERT_EQ(CreateCode(root.Get(), L"SOFTWARE\\Plain", KEY_ALL_ACCESS | KEY_WOW64_64KEY), ERROR_SUCCESS);
    // The lookup starts at the predefined root in the default view, so success means the key was
    // made at the plain path.
    EXPECT_EQ(OpenCode(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Plain", KEY_READ), ERROR_SUCCESS);
}

// Puts one key in each view, then checks that a handle on the 32-bit SOFTWARE shows just its own,
// both when listing and when opening by name.
TEST_F(RegistryViews, SoftwareOpenedIn32BitViewListsThe32BitKeys) {
    ASSERT_EQ(CreateCode(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Only64", KEY_ALL_ACCESS), ERROR_SUCCESS);
    ASSERT_EQ(CreateCode(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Only32", KEY_ALL_ACCESS | KEY_WOW64_32KEY), ERROR_SUCCESS);
    Key software;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, KEY_READ | KEY_WOW64_32KEY, software.Out()),
              ERROR_SUCCESS);
    wchar_t name[32];
    DWORD length = 32;
    ASSERT_EQ(RegEnumKeyEx(software.Get(), 0, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(std::wstring(name, length), L"Only32");
    // The first call left the length of "Only32", 6, in here, so the capacity is restored before
    // the next one.
    length = 32;
    EXPECT_EQ(RegEnumKeyEx(software.Get(), 1, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
    // The handle already points at the redirected key, so a name below it must not fall back to
    // the 64-bit side.
    EXPECT_EQ(OpenCode(software.Get(), L"Only64", KEY_READ), ERROR_FILE_NOT_FOUND);
}

// Makes the same name in both views and deletes one copy at a time, checking after the first
// deletion that the other copy is still there.
TEST_F(RegistryViews, DeleteKeyExRemovesTheCopyOfItsView) {
    ASSERT_EQ(CreateCode(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Both", KEY_ALL_ACCESS | KEY_WOW64_32KEY), ERROR_SUCCESS);
    ASSERT_EQ(CreateCode(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Both", KEY_ALL_ACCESS | KEY_WOW64_64KEY), ERROR_SUCCESS);

    EXPECT_EQ(RegDeleteKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Both", KEY_WOW64_32KEY, 0), ERROR_SUCCESS);
    EXPECT_EQ(OpenCode(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Both", KEY_READ | KEY_WOW64_32KEY), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(OpenCode(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Both", KEY_READ | KEY_WOW64_64KEY), ERROR_SUCCESS);

    EXPECT_EQ(RegDeleteKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Both", KEY_WOW64_64KEY, 0), ERROR_SUCCESS);
    EXPECT_EQ(OpenCode(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Both", KEY_READ), ERROR_FILE_NOT_FOUND);
    // Asking for both views at once is contradictory and must be rejected as a bad parameter, not
    // answered with one of the two or with a missing key.
    EXPECT_EQ(RegDeleteKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Both", KEY_WOW64_32KEY | KEY_WOW64_64KEY, 0),
              ERROR_INVALID_PARAMETER);
}

// RegDeleteKey takes no view argument, so the handle alone decides which of the two copies goes.
TEST_F(RegistryViews, DeleteKeyUsesTheViewOfItsHandle) {
    ASSERT_EQ(CreateCode(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Twin", KEY_ALL_ACCESS | KEY_WOW64_32KEY), ERROR_SUCCESS);
    ASSERT_EQ(CreateCode(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Twin", KEY_ALL_ACCESS), ERROR_SUCCESS);
    Key root32;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, L"", 0, KEY_READ | KEY_WOW64_32KEY, root32.Out()), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKey(root32.Get(), L"SOFTWARE\\Twin"), ERROR_SUCCESS);
    // Spells out the redirected path in the default view, so the check does not depend on the
    // redirection being tested.
    EXPECT_EQ(OpenCode(HKEY_LOCAL_MACHINE, L"SOFTWARE\\WOW6432Node\\Twin", KEY_READ), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(OpenCode(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Twin", KEY_READ), ERROR_SUCCESS);
}

}  // namespace
}  // namespace platform
