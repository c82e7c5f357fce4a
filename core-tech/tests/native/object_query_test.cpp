#include "core_tech/object_query.h"

#include "core_tech/error_category.h"
#include "core_tech/testing/dynamic_api_override.h"
#include "platform/core/UniqueFd.h"
#include "platform/native/KernelObject.h"
#include "platform/native/NtStatus.h"
#include "platform/testing/TestMachineRoot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace core_tech::v1 {
namespace {

platform::UniqueFd open_path(const std::filesystem::path& path) {
    return platform::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

// A type name of a chosen text, answered the way the kernel lays it out.
std::wstring fake_type_text;
platform::NTSTATUS fake_type_query(int, std::uint32_t, void* information, std::uint32_t length, std::uint32_t*) {
    const std::size_t bytes = sizeof(platform::UnicodeString) + (fake_type_text.size() + 1) * sizeof(wchar_t);
    if (length < bytes) return platform::STATUS_INFO_LENGTH_MISMATCH;
    auto* header = static_cast<platform::UnicodeString*>(information);
    auto* text = reinterpret_cast<wchar_t*>(header + 1);
    std::memcpy(text, fake_type_text.c_str(), (fake_type_text.size() + 1) * sizeof(wchar_t));
    header->Length = static_cast<std::uint16_t>(fake_type_text.size() * sizeof(wchar_t));
    header->MaximumLength = header->Length;
    header->Buffer = text;
    return platform::STATUS_SUCCESS;
}

struct type_case {
    const char* label;
    std::wstring kernel_text;
    const char* expected;
};

class ObjectTypeNameTruncation : public ::testing::TestWithParam<type_case> {};

TEST_P(ObjectTypeNameTruncation, KeepsAtMost31AsciiCharacters) {
    testing::scoped_dynamic_api_override table;
    table.set<detail::api_id::NtQueryObject>(&fake_type_query);
    fake_type_text = GetParam().kernel_text;
    const auto name = query_object_type_name(0);
    ASSERT_TRUE(name.has_value());
    EXPECT_STREQ(name->text, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ObjectTypeNameTruncation,
    ::testing::Values(type_case{"short", L"Process", "Process"},
                      type_case{"forty", std::wstring(40, L'T'), "TTTTTTTTTTTTTTTTTTTTTTTTTTTTTTT"},
                      type_case{"exactly32", std::wstring(32, L'x'), "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
                      type_case{"thirtyone", std::wstring(31, L'y'), "yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy"},
                      type_case{"non_ascii", L"T\u00e9st\u4e2d", "T st "}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ObjectTypeName, KernelNamesOfRealObjects) {
    platform::testing::TestMachineRoot root;
    std::ofstream(root.Path() / "file.txt") << "x";
    platform::UniqueFd file = open_path(root.Path() / "file.txt");
    platform::UniqueFd event(::eventfd(0, EFD_CLOEXEC));
    platform::UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0)));
    ASSERT_GE(file.Get(), 0);
    ASSERT_GE(event.Get(), 0);
    ASSERT_GE(process.Get(), 0);
    EXPECT_STREQ(query_object_type_name(file.Get())->text, "File");
    EXPECT_STREQ(query_object_type_name(event.Get())->text, "Event");
    EXPECT_STREQ(query_object_type_name(process.Get())->text, "Process");
}

TEST(ObjectTypeName, InvalidHandleIsTheKernelsStatus) {
    const auto name = query_object_type_name(-1);
    ASSERT_FALSE(name.has_value());
    EXPECT_EQ(name.error(), make_ntstatus_error(platform::STATUS_INVALID_HANDLE));
}

TEST(ObjectName, LongPathIsNamedAfterRetries) {
    platform::testing::TestMachineRoot root;
    std::filesystem::path folder = root.Path();
    // Well past the first 256 characters, so the buffer grows twice (256, 384, 576).
    while (folder.native().size() < 500) folder /= std::string(60, 'd');
    std::filesystem::create_directories(folder);
    const std::filesystem::path file_path = folder / "leaf.txt";
    std::ofstream(file_path) << "x";
    platform::UniqueFd file = open_path(file_path);
    ASSERT_GE(file.Get(), 0);
    hybrid_buffer<64, wchar_t> storage;
    auto buffer = make_generic_buffer(storage);
    const auto name = query_object_name(file.Get(), buffer);
    ASSERT_TRUE(name.has_value()) << name.error().message();
    EXPECT_EQ(std::wstring(*name), file_path.wstring());
    EXPECT_FALSE(storage.is_inline());
}

// A buffer that never grows beyond its first block.
class fixed_buffer final : public generic_buffer_wrapper {
public:
    buffer_block reserve(std::size_t) noexcept override { return {storage_, sizeof(storage_)}; }

private:
    alignas(8) std::byte storage_[256 * sizeof(wchar_t)];
};

TEST(ObjectName, BufferThatCannotGrowEndsWithNotEnoughMemory) {
    platform::testing::TestMachineRoot root;
    const std::filesystem::path folder = root.Path() / std::string(200, 'n') / std::string(200, 'm');
    std::filesystem::create_directories(folder);
    platform::UniqueFd file = open_path(folder);
    fixed_buffer buffer;
    const auto name = query_object_name(file.Get(), buffer);
    ASSERT_FALSE(name.has_value());
    EXPECT_EQ(name.error(), make_generic_error(std::errc::not_enough_memory));
}

TEST(ObjectName, InvalidHandleIsAnNtStatus) {
    hybrid_buffer<256, wchar_t> storage;
    auto buffer = make_generic_buffer(storage);
    EXPECT_EQ(query_object_name(-1, buffer).error(), make_ntstatus_error(platform::STATUS_INVALID_HANDLE));
}

}  // namespace
}  // namespace core_tech::v1
