/*
 * Drives the Nt* registry calls against a machine root made for each test and checks statuses,
 * record sizes and handle rules. Most tests start from the fixture's Face key under SOFTWARE,
 * which SetUp makes through Create; Create also notes every handle it gets, so that TearDown can
 * close them. The last test stands outside the fixture because SetUp's writes would make the very
 * hive it needs to be missing, and it counts folder checks through a hook instead.
 */
#include "platform/registry/NtRegistry.h"

#include "platform/filesystem/CheckedFolder.h"
#include "platform/identity/Identity.h"
#include "platform/testing/TestMachineRoot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace platform {
namespace {

// Lengths are in bytes and no terminator is counted, so five characters give 5 * sizeof(wchar_t).
// The result borrows the characters of the string passed in: keep that string alive and unchanged
// for as long as the UnicodeString is in use.
UnicodeString Counted(const std::wstring& text) {
    UnicodeString string;
    string.Length = static_cast<std::uint16_t>(text.size() * sizeof(wchar_t));
    string.MaximumLength = string.Length;
    string.Buffer = const_cast<wchar_t*>(text.data());
    return string;
}

class NtRegistryFace : public ::testing::Test {
protected:
    // The first handle serves as the root for the second, and key_ then holds only Face. The
    // SOFTWARE handle is not lost, since Create has put it in opened_. A failed assertion here
    // keeps the test body from running.
    void SetUp() override {
        key_ = Create(nullptr, L"\\Registry\\Machine\\SOFTWARE");
        ASSERT_NE(key_, nullptr);
        key_ = Create(key_, L"Face");
        ASSERT_NE(key_, nullptr);
    }
    // Runs before machine_ is destroyed, so the handles are closed while the root still stands.
    // Handles whose keys a test has deleted are closed here too, and the status is not looked at.
    void TearDown() override {
        for (HKEY key : opened_) NtCloseKey(key);
    }

    // Returns null on failure, with the reason in status when the caller passes one. A null root
    // means that name has to be absolute; otherwise name is taken relative to root. Callers must
    // not close the handle themselves, because TearDown closes it.
    HKEY Create(HKEY root, const std::wstring& name, NTSTATUS* status = nullptr, std::uint32_t options = 0) {
        const UnicodeString counted = Counted(name);
        KeyObjectAttributes attributes;
        attributes.RootDirectory = root;
        attributes.ObjectName = &counted;
        attributes.Attributes = OBJ_CASE_INSENSITIVE;
        HKEY key = nullptr;
        const NTSTATUS result = NtCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr, options, nullptr);
        if (status != nullptr) *status = result;
        if (key != nullptr) opened_.push_back(key);
        return key;
    }

    testing::TestMachineRoot machine_;
    HKEY key_ = nullptr;
    // Kept in the order of creation, which lets a test take the handle made last from the back.
    std::vector<HKEY> opened_;
};

// A buffer too short for the fixed header gives BUFFER_TOO_SMALL, and one that holds the header
// but not the rest gives BUFFER_OVERFLOW. Both must report the size needed, so that a caller can
// allocate it and ask again.
TEST_F(NtRegistryFace, RecordsReportTheirSizeWhenTheyDoNotFit) {
    const std::wstring name = L"Value";
    const UnicodeString counted = Counted(name);
    const std::uint8_t data[20] = {1, 2, 3};
    ASSERT_EQ(NtSetValueKey(key_, &counted, 0, REG_BINARY, data, sizeof(data)), STATUS_SUCCESS);

    struct Case {
        std::uint32_t informationClass;
        std::uint32_t length;
        NTSTATUS expected;
        std::uint32_t size;
    };
    // The full record puts the data after the name, at the next multiple of 8. With a two-byte
    // wchar_t, 20 + 10 = 30 rounds up to 32, and 20 bytes of data make 52.
    const std::uint32_t full = (20 + 5 * sizeof(wchar_t) + 7) / 8 * 8 + 20;
    // The partial record is a 12-byte header and 20 bytes of data, hence 32: a length of 8 cuts
    // the header and 12 holds just the header. The basic record has the name but no data.
    const Case cases[] = {
        {KeyValuePartialInformation, 8, STATUS_BUFFER_TOO_SMALL, 32},
        {KeyValuePartialInformation, 12, STATUS_BUFFER_OVERFLOW, 32},
        {KeyValuePartialInformation, 32, STATUS_SUCCESS, 32},
        {KeyValueBasicInformation, 32, STATUS_SUCCESS, 12 + 5 * sizeof(wchar_t)},
        {KeyValueFullInformation, 20, STATUS_BUFFER_OVERFLOW, full},
        {KeyValueFullInformation, 128, STATUS_SUCCESS, full},
        {7, 128, STATUS_INVALID_INFO_CLASS, 0},
    };
    for (const Case& c : cases) {
        alignas(8) std::uint8_t buffer[128] = {};
        std::uint32_t size = 0;
        EXPECT_EQ(NtQueryValueKey(key_, &counted, c.informationClass, buffer, c.length, &size), c.expected)
            << c.informationClass << " " << c.length;
        // A size of 0 in the table marks the unknown class, for which only the status is checked.
        if (c.size != 0) {
            EXPECT_EQ(size, c.size) << c.informationClass << " " << c.length;
        }
        // Copied out with memcpy, so the byte buffer is not read through a record pointer. Index 2
        // after the header is the third data byte, 3, which shows that the data starts right
        // behind the header.
        if (c.expected == STATUS_SUCCESS && c.informationClass == KeyValuePartialInformation) {
            KeyValuePartialInformationRecord record;
            std::memcpy(&record, buffer, sizeof(record));
            EXPECT_EQ(record.Type, REG_BINARY);
            EXPECT_EQ(record.DataLength, 20u);
            EXPECT_EQ(buffer[kKeyValuePartialInformationHeader + 2], 3);
        }
    }
    const std::wstring missing = L"Missing";
    const UnicodeString missingName = Counted(missing);
    std::uint32_t size = 0;
    std::uint8_t buffer[64];
    EXPECT_EQ(NtQueryValueKey(key_, &missingName, KeyValuePartialInformation, buffer, sizeof(buffer), &size),
              STATUS_OBJECT_NAME_NOT_FOUND);
}

// The refused delete must change nothing: Child is still enumerated afterwards. Once Child is gone
// the same parent handle deletes its key, so emptiness was the only obstacle.
TEST_F(NtRegistryFace, DeleteNeedsAnEmptyKeyAndLeavesADeletedHandle) {
    HKEY parent = Create(key_, L"Parent");
    ASSERT_NE(Create(parent, L"Child"), nullptr);
    EXPECT_EQ(NtDeleteKey(parent), MakeNtStatus(0xC0000121u));

    alignas(8) std::uint8_t record[256];
    std::uint32_t size = 0;
    ASSERT_EQ(NtEnumerateKey(parent, 0, KeyBasicInformation, record, sizeof(record), &size), STATUS_SUCCESS);
    KeyBasicInformationRecord header;
    std::memcpy(&header, record, sizeof(header));
    // NameLength is in bytes and the name is taken by length, not by a terminator, so it is
    // divided by the character size.
    EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t*>(record + kKeyBasicInformationHeader),
                           header.NameLength / sizeof(wchar_t)),
              L"Child");
    EXPECT_EQ(NtEnumerateKey(parent, 1, KeyBasicInformation, record, sizeof(record), &size), STATUS_NO_MORE_ENTRIES);

    // Child was the last key created, so its handle is at the back. It stays open after the
    // delete, which is why the second delete reports KEY_DELETED and not an invalid handle.
    HKEY child = opened_.back();
    EXPECT_EQ(NtDeleteKey(child), STATUS_SUCCESS);
    EXPECT_EQ(NtDeleteKey(child), STATUS_KEY_DELETED);
    EXPECT_EQ(NtDeleteKey(parent), STATUS_SUCCESS);
}

TEST_F(NtRegistryFace, NamesAndHandles) {
    NTSTATUS status = 0;
    // Only the last part of a name is created; a missing key in the middle is an error, not
    // something to fill in.
    EXPECT_EQ(Create(key_, L"Missing\\Deeper", &status), nullptr);
    EXPECT_EQ(status, STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(Create(nullptr, L"Registry\\Machine", &status), nullptr);  // absolute names begin with '\'
    EXPECT_NE(status, STATUS_SUCCESS);
    EXPECT_EQ(Create(nullptr, L"\\Registry\\Other\\X", &status), nullptr);
    EXPECT_EQ(status, STATUS_OBJECT_NAME_NOT_FOUND);

    UnicodeString odd = Counted(L"ab");
    odd.Length = 3;  // not whole characters
    KeyObjectAttributes attributes;
    attributes.RootDirectory = key_;
    attributes.ObjectName = &odd;
    HKEY key = nullptr;
    EXPECT_EQ(NtOpenKeyEx(&key, KEY_READ, &attributes, 0), STATUS_INVALID_PARAMETER);

    EXPECT_EQ(NtCloseKey(reinterpret_cast<HKEY>(0x7777)), STATUS_INVALID_HANDLE);
    EXPECT_EQ(NtRenameKey(key_, nullptr), STATUS_NOT_SUPPORTED);
}

// Counts cover the direct contents of Face: one subkey, one value, and 4 bytes as the longest
// data.
TEST_F(NtRegistryFace, QueryKeyCountsSubkeysAndValues) {
    ASSERT_NE(Create(key_, L"One"), nullptr);
    const std::wstring name = L"V";
    const UnicodeString counted = Counted(name);
    const std::uint32_t four = 4;
    ASSERT_EQ(NtSetValueKey(key_, &counted, 0, REG_DWORD, &four, 4), STATUS_SUCCESS);
    KeyFullInformationRecord full{};
    std::uint32_t size = 0;
    ASSERT_EQ(NtQueryKey(key_, KeyFullInformation, &full, sizeof(full), &size), STATUS_SUCCESS);
    EXPECT_EQ(full.SubKeys, 1u);
    EXPECT_EQ(full.Values, 1u);
    EXPECT_EQ(full.MaxValueDataLen, 4u);
}

// Opening a key of a hive not made yet walks the hive's folders once, to find the hive missing: asking whether the
// hive could be written belongs to making keys. A run reads many keys before its first write makes the hive.
TEST(NtRegistryHiveNotMadeYet, OpeningAKeyWalksTheFoldersOnce) {
    testing::TestMachineRoot machine;
    std::filesystem::create_directories(machine.Path() / "var/lib");  // the hive's own folder is missing
    int steps = 0;
    // The hook holds a reference to the local steps, so it has to be taken out before this test
    // returns. That is done right after the call, ahead of the expectations.
    SetFolderCheckedHookForTesting([&steps](int, const std::string&) { ++steps; });
    const std::wstring name = L"\\Registry\\Machine\\SOFTWARE\\Missing";
    const UnicodeString counted = Counted(name);
    KeyObjectAttributes attributes;
    attributes.ObjectName = &counted;
    attributes.Attributes = OBJ_CASE_INSENSITIVE;
    HKEY key = nullptr;
    const NTSTATUS status = NtOpenKeyEx(&key, KEY_ALL_ACCESS, &attributes, 0);
    SetFolderCheckedHookForTesting(nullptr);
    EXPECT_EQ(status, STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(steps, 2) << "\"var\" and \"lib\" checked once each";
}

}  // namespace
}  // namespace platform
