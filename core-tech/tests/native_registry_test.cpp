#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core_tech/error_category.h"
#include "core_tech/native_registry.h"
#include "core_tech/registry_api.h"
#include "core_tech/time_identity.h"
#include "platform/identity/Identity.h"
#include "platform/registry/NtRegistry.h"
#include "platform/registry/Registry.h"
#include "platform/testing/TestMachineRoot.h"

namespace core_tech::v1::registry {
namespace {

constexpr key_options all_access{platform::KEY_ALL_ACCESS, 0, platform::OBJ_CASE_INSENSITIVE};
constexpr wchar_t machine_software[] = L"\\Registry\\Machine\\SOFTWARE";

class NativeRegistry : public ::testing::Test {
protected:
    // A fresh machine hive with \Registry\Machine\SOFTWARE\Test open.
    void SetUp() override {
        auto created = create_key_path(nullptr, all_access, L"\\Registry\\Machine\\SOFTWARE\\Test", 31);
        ASSERT_TRUE(created) << created.error().message();
        test_key_ = std::move(created.value().key);
    }

    key_handle test_key() const { return test_key_.get(); }

    // Stores the bytes as they are (string data included), through the Win32 face of the same store.
    void set(const wchar_t* name, std::uint32_t type, std::vector<std::uint8_t> data) {
        platform::HKEY key = nullptr;
        ASSERT_EQ(platform::RegOpenKeyEx(platform::HKEY_LOCAL_MACHINE, L"SOFTWARE\\Test", 0, platform::KEY_SET_VALUE,
                                         &key),
                  platform::ERROR_SUCCESS);
        EXPECT_EQ(platform::RegSetValueEx(key, name, 0, type, data.data(), static_cast<platform::DWORD>(data.size())),
                  platform::ERROR_SUCCESS);
        platform::RegCloseKey(key);
    }

    bool exists(key_handle root, const std::wstring& path) {
        return static_cast<bool>(open_key(root, all_access, path.c_str(), path.size()));
    }

    platform::testing::TestMachineRoot machine_;
    unique_key test_key_;
};

TEST_F(NativeRegistry, TooLongNamesAreRefusedBeforeAnyCall) {
    const std::wstring longest(platform::kUnicodeStringMaxCharacters, L'a');
    const std::wstring too_long(platform::kUnicodeStringMaxCharacters + 1, L'a');
    const auto value_too_large = make_generic_error(std::errc::value_too_large);

    EXPECT_EQ(make_unicode_string(too_long.c_str(), too_long.size()).error(), value_too_large);
    ASSERT_TRUE(make_unicode_string(longest.c_str(), longest.size()));
    EXPECT_EQ(make_unicode_string(longest.c_str(), longest.size()).value().Length, longest.size() * sizeof(wchar_t));

    EXPECT_EQ(open_key(test_key(), all_access, too_long.c_str(), too_long.size()).error(), value_too_large);
    EXPECT_EQ(query_value(test_key(), too_long.c_str(), too_long.size()).error(), value_too_large);
    EXPECT_EQ(set_value(test_key(), too_long.c_str(), too_long.size(), platform::REG_DWORD, "1234", 4),
              value_too_large);
    // The longest name is tried: the store answers for it.
    EXPECT_EQ(query_value(test_key(), longest.c_str(), longest.size()).error(), make_ntstatus_error(0xC0000034u));
}

TEST_F(NativeRegistry, CreateKeyPathMakesTheMissingLevels) {
    ASSERT_TRUE(create_key(test_key(), all_access, L"A", 1));
    // The native create makes one level only.
    EXPECT_EQ(create_key(test_key(), all_access, L"A\\B\\C", 5).error(), make_ntstatus_error(0xC0000034u));

    auto created = create_key_path(test_key(), all_access, L"A\\B\\C", 5);
    ASSERT_TRUE(created);
    EXPECT_EQ(created.value().disposition, platform::REG_CREATED_NEW_KEY);
    EXPECT_TRUE(exists(test_key(), L"A\\B"));

    auto again = create_key_path(test_key(), all_access, L"A\\B\\C", 5);
    ASSERT_TRUE(again);
    EXPECT_EQ(again.value().disposition, platform::REG_OPENED_EXISTING_KEY);
}

struct BadPathCase {
    const char* name;
    const wchar_t* path;
    bool relative;
    const wchar_t* left_behind;  // a key the walk created before it gave up, or null
};

class CreateKeyPathRefuses : public NativeRegistry, public ::testing::WithParamInterface<BadPathCase> {};

TEST_P(CreateKeyPathRefuses, WithInvalidArgument) {
    const BadPathCase& row = GetParam();
    auto result = create_key_path(row.relative ? test_key() : nullptr, all_access, row.path, std::wcslen(row.path));
    EXPECT_EQ(result.error(), make_generic_error(std::errc::invalid_argument));
    if (row.left_behind != nullptr) {
        EXPECT_TRUE(exists(test_key(), row.left_behind));
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, CreateKeyPathRefuses,
                         ::testing::Values(BadPathCase{"Empty", L"", false, nullptr},
                                           BadPathCase{"SingleBackslash", L"\\", false, nullptr},
                                           BadPathCase{"TrailingBackslash", L"X\\Y\\", true, L"X\\Y"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(NativeRegistry, SmallValuesStayInlineLargeOnesMoveToTheHeap) {
    set(L"small", platform::REG_BINARY, std::vector<std::uint8_t>(20, 7));
    set(L"large", platform::REG_BINARY, std::vector<std::uint8_t>(200, 9));

    auto small = query_value(test_key(), L"small", 5);
    ASSERT_TRUE(small);
    EXPECT_TRUE(small.value().is_inline());
    EXPECT_EQ(small.value().record()->DataLength, 20u);

    auto large = query_value(test_key(), L"large", 5);
    ASSERT_TRUE(large);
    EXPECT_FALSE(large.value().is_inline());
    EXPECT_EQ(large.value().record()->DataLength, 200u);
    EXPECT_EQ(large.value().data()[199], 9);

    value_buffer moved = std::move(large).value();
    EXPECT_EQ(moved.data()[0], 9);
    EXPECT_EQ(query_value(test_key(), L"missing", 7).error(), make_ntstatus_error(0xC0000034u));
}

struct ReadCase {
    const char* name;
    std::uint32_t type;
    std::vector<std::uint8_t> data;
    std::error_code string_error;
    std::wstring string;
    std::error_code dword_error;
    std::uint32_t dword;
    std::uint64_t integer;
};

class ValueReaders : public NativeRegistry, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ValueReaders, ReadTheRecord) {
    const ReadCase& row = GetParam();
    set(L"v", row.type, row.data);
    auto buffer = query_value(test_key(), L"v", 1);
    ASSERT_TRUE(buffer);
    const auto text = value_as_string(buffer.value());
    if (row.string_error) {
        EXPECT_EQ(text.error(), row.string_error);
    } else {
        ASSERT_TRUE(text);
        EXPECT_EQ(text.value(), row.string);
    }
    const auto dword = value_as_dword(buffer.value());
    if (row.dword_error) {
        EXPECT_EQ(dword.error(), row.dword_error);
    } else {
        ASSERT_TRUE(dword);
        EXPECT_EQ(dword.value(), row.dword);
    }
    EXPECT_EQ(value_as_integer(buffer.value()), row.integer);
}

const std::error_code wrong_type = make_generic_error(std::errc::wrong_protocol_type);
const std::error_code message_size = make_generic_error(std::errc::message_size);

INSTANTIATE_TEST_SUITE_P(
    Types, ValueReaders,
    ::testing::Values(
        ReadCase{"SzWithTwoNuls", platform::REG_SZ, {'a', 0, 'b', 0, 'c', 0, 0, 0, 0, 0}, {}, L"abc", message_size, 0,
                 0x0000006300620061ull},
        ReadCase{"OnlyNuls", platform::REG_EXPAND_SZ, {0, 0, 0, 0}, {}, L"", wrong_type, 0, 0},
        ReadCase{"DwordBigEndian", platform::REG_DWORD_BIG_ENDIAN, {0, 0, 1, 2}, wrong_type, L"", {}, 0x00000102,
                 0x02010000},
        ReadCase{"Dword", platform::REG_DWORD, {0x78, 0x56, 0x34, 0x12}, wrong_type, L"", {}, 0x12345678, 0x12345678},
        ReadCase{"FourByteBinary", platform::REG_BINARY, {1, 2, 3, 4}, wrong_type, L"", wrong_type, 0, 0x04030201},
        ReadCase{"Qword", platform::REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0x80}, wrong_type, L"", message_size, 0,
                 0x8000000000000001ull},
        ReadCase{"ThreeBytes", platform::REG_BINARY, {1, 2, 3}, wrong_type, L"", message_size, 0, 0x030201},
        ReadCase{"Empty", platform::REG_BINARY, {}, wrong_type, L"", message_size, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NativeRegistryValueBuffer, EmptyBufferIsABadMessage) {
    const value_buffer empty;
    EXPECT_EQ(value_as_string(empty).error(), make_generic_error(std::errc::bad_message));
    EXPECT_EQ(value_as_dword(empty).error(), make_generic_error(std::errc::bad_message));
}

struct StringWriteCase {
    const char* name;
    std::wstring text;  // what the caller passes, all of it counted
    std::uint32_t stored_bytes;
};

class SetStringValue : public NativeRegistry, public ::testing::WithParamInterface<StringWriteCase> {};

TEST_P(SetStringValue, EndsWithExactlyOneNul) {
    const StringWriteCase& row = GetParam();
    ASSERT_EQ(set_value(test_key(), L"s", 1, platform::REG_SZ, row.text.data(),
                        static_cast<std::uint32_t>(row.text.size() * sizeof(wchar_t))),
              success_code());
    auto buffer = query_value(test_key(), L"s", 1);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer.value().record()->DataLength, row.stored_bytes);
    const std::uint8_t* data = buffer.value().data();
    EXPECT_EQ(data[row.stored_bytes - 1], 0);
    EXPECT_EQ(data[row.stored_bytes - 2], 0);
}

INSTANTIATE_TEST_SUITE_P(Texts, SetStringValue,
                         ::testing::Values(StringWriteCase{"Unterminated", L"abc", 8},
                                           StringWriteCase{"Terminated", std::wstring(L"abc\0", 4), 8},
                                           StringWriteCase{"BeyondTheBmp", L"a\U0001F600", 8}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(NativeRegistry, DeleteKeyTreeRemovesEveryLevel) {
    ASSERT_TRUE(create_key_path(test_key(), all_access, L"Tree\\A\\A1", 9));
    ASSERT_TRUE(create_key_path(test_key(), all_access, L"Tree\\A\\A2", 9));
    ASSERT_TRUE(create_key_path(test_key(), all_access, L"Tree\\B", 6));
    auto tree = open_key(test_key(), all_access, L"Tree", 4);
    ASSERT_TRUE(tree);
    EXPECT_EQ(delete_key_tree(tree.value().get(), all_access), success_code());
    EXPECT_FALSE(exists(test_key(), L"Tree"));
    EXPECT_TRUE(exists(test_key(), L""));

    // A key without subkeys is deleted once and reported as deleted.
    ASSERT_TRUE(create_key(test_key(), all_access, L"Leaf", 4));
    auto leaf = open_key(test_key(), all_access, L"Leaf", 4);
    ASSERT_TRUE(leaf);
    EXPECT_EQ(delete_key_tree(leaf.value().get(), all_access), success_code());
    EXPECT_FALSE(exists(test_key(), L"Leaf"));
}

// A delete that refuses one key by name, as a key protected by its permissions would.
platform::NTSTATUS refusing_delete(platform::HKEY key) {
    alignas(8) std::uint8_t record[256] = {};
    std::uint32_t needed = 0;
    if (platform::NtQueryKey(key, platform::KeyBasicInformation, record, sizeof(record), &needed) >= 0) {
        platform::KeyBasicInformationRecord header;
        std::memcpy(&header, record, sizeof(header));
        const std::wstring name(reinterpret_cast<const wchar_t*>(record + 16), header.NameLength / sizeof(wchar_t));
        if (name == L"Stuck") return platform::STATUS_ACCESS_DENIED;
    }
    return platform::NtDeleteKey(key);
}

TEST_F(NativeRegistry, DeleteKeyTreeEndsWhenADeepKeyCannotBeDeleted) {
    ASSERT_TRUE(create_key_path(test_key(), all_access, L"Tree\\A\\Stuck", 13));
    ASSERT_TRUE(create_key_path(test_key(), all_access, L"Tree\\B\\Gone", 11));
    auto tree = open_key(test_key(), all_access, L"Tree", 4);
    ASSERT_TRUE(tree);

    const detail::api_entry saved = detail::registry_api.NtDeleteKey;
    detail::registry_api.NtDeleteKey = {reinterpret_cast<detail::api_proc>(&refusing_delete), "NtDeleteKey"};
    const std::error_code result = delete_key_tree(tree.value().get(), all_access);
    detail::registry_api.NtDeleteKey = saved;

    EXPECT_EQ(result, make_ntstatus_error(0xC0000121u));  // the given key still has subkeys
    EXPECT_TRUE(exists(test_key(), L"Tree\\A\\Stuck"));
    EXPECT_FALSE(exists(test_key(), L"Tree\\B"));
}

TEST_F(NativeRegistry, CurrentUserKeyIsTheWin32CurrentUserHive) {
    platform::HKEY win32 = nullptr;
    ASSERT_EQ(platform::RegCreateKeyEx(platform::HKEY_CURRENT_USER, L"Software\\Maker", 0, nullptr, 0,
                                       platform::KEY_ALL_ACCESS, nullptr, &win32, nullptr),
              platform::ERROR_SUCCESS);
    const std::uint32_t seven = 7;
    ASSERT_EQ(platform::RegSetValueEx(win32, L"Level", 0, platform::REG_DWORD,
                                      reinterpret_cast<const std::uint8_t*>(&seven), 4),
              platform::ERROR_SUCCESS);
    platform::RegCloseKey(win32);

    auto user = open_current_user_key({platform::KEY_READ, 0, platform::OBJ_CASE_INSENSITIVE});
    ASSERT_TRUE(user) << user.error().message();
    auto maker = open_key(user.value().get(), {platform::KEY_READ, 0, platform::OBJ_CASE_INSENSITIVE},
                          L"Software\\Maker", 14);
    ASSERT_TRUE(maker);
    auto level = query_value(maker.value().get(), L"Level", 5);
    ASSERT_TRUE(level);
    EXPECT_EQ(value_as_dword(level.value()).value(), 7u);

    // The same key by its absolute name, built from the SID text of the process user.
    const auto sid = platform::UnixUserSid(platform::CurrentUserId());
    const std::wstring path = L"\\Registry\\User\\" + sid_to_string(sid.data()).value() + L"\\Software\\Maker";
    EXPECT_TRUE(exists(nullptr, path));
}

TEST_F(NativeRegistry, VolatileKeysAreGoneAfterARestart) {
    const key_options volatile_options{platform::KEY_ALL_ACCESS, platform::REG_OPTION_VOLATILE,
                                       platform::OBJ_CASE_INSENSITIVE};
    auto session = create_key(test_key(), volatile_options, L"Session", 7);
    ASSERT_TRUE(session);
    EXPECT_EQ(create_key(session.value().key.get(), all_access, L"Persistent", 10).error(),
              make_ntstatus_error(0xC0000181u));
    EXPECT_TRUE(create_key(session.value().key.get(), volatile_options, L"Child", 5));
    EXPECT_TRUE(create_key(test_key(), all_access, L"Kept", 4));

    platform::registry_testing::SimulateRestart();
    EXPECT_FALSE(exists(test_key(), L"Session"));
    EXPECT_TRUE(exists(test_key(), L"Kept"));
}

TEST_F(NativeRegistry, MachineStringReader) {
    const std::wstring product = L"Product \u00e9";
    ASSERT_EQ(set_value(test_key(), L"Name", 4, platform::REG_SZ, product.data(),
                        static_cast<std::uint32_t>(product.size() * sizeof(wchar_t))),
              success_code());
    set(L"Count", platform::REG_DWORD, {1, 0, 0, 0});

    EXPECT_EQ(read_machine_string(L"SOFTWARE\\Test", L"Name").value(), product);
    EXPECT_EQ(read_machine_string(L"SOFTWARE\\Test", L"Count").error(), wrong_type);
    const auto missing = read_machine_string(L"SOFTWARE\\Missing", L"Name");
    EXPECT_EQ(missing.error(), registry_condition::not_found);

    const outcome<unique_key> failed_root{make_ntstatus_error(0xC0000022u)};
    EXPECT_THROW((void)query_subkey_value(failed_root, L"x", L"y", all_access), std::system_error);
    EXPECT_EQ(read_subkey_string(failed_root, L"x", L"y", all_access).error(), make_ntstatus_error(0xC0000022u));
}

TEST_F(NativeRegistry, AbsoluteNamesOutsideTheRegistryAreNotFound) {
    EXPECT_EQ(open_key(nullptr, all_access, L"\\Device\\Foo", 11).error(), registry_condition::not_found);
    EXPECT_TRUE(exists(nullptr, machine_software));
    EXPECT_TRUE(exists(nullptr, L"\\REGISTRY\\MACHINE\\software\\test"));
}

}  // namespace
}  // namespace core_tech::v1::registry
