#include "core_tech/native_path.h"

#include "core_tech/error_category.h"
#include "core_tech/file_helpers.h"
#include "core_tech/testing/dynamic_api_override.h"
#include "platform/testing/TestMachineRoot.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace core_tech::v1 {
namespace {

struct native_case {
    const char* label;
    std::wstring path;
    std::wstring expected;
};

class ToNativePath : public ::testing::TestWithParam<native_case> {};

TEST_P(ToNativePath, ConvertsEveryPrefix) {
    hybrid_buffer<512, wchar_t> storage;
    auto scratch = make_generic_buffer(storage);
    const auto native = to_native_path(GetParam().path, scratch);
    ASSERT_TRUE(native.has_value()) << native.error().message();
    EXPECT_EQ(std::wstring(*native), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ToNativePath,
    ::testing::Values(native_case{"drive", L"C:\\x", L"\\??\\C:\\x"},
                      native_case{"unc", L"\\\\srv\\share\\x", L"\\??\\UNC\\srv\\share\\x"},
                      native_case{"long", L"\\\\?\\C:\\x", L"\\??\\C:\\x"},
                      native_case{"long_unc", L"\\\\?\\UNC\\srv\\s", L"\\??\\UNC\\srv\\s"},
                      native_case{"device", L"\\\\.\\pipe\\p", L"\\??\\pipe\\p"},
                      native_case{"nt_object", L"\\??\\C:\\x", L"\\??\\C:\\x"},
                      native_case{"device_path", L"\\Device\\HarddiskVolume1\\x", L"\\Device\\HarddiskVolume1\\x"},
                      native_case{"linux", L"/var/lib/x", L"\\??\\/var/lib/x"},
                      native_case{"empty", L"", L"\\??\\"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ToNativePath, LengthLimit) {
    hybrid_buffer<512, wchar_t> storage;
    auto scratch = make_generic_buffer(storage);
    const std::wstring accepted = L"C:\\" + std::wstring(32760, L'a');  // 32,763 characters
    ASSERT_EQ(accepted.size(), 32763u);
    EXPECT_EQ(to_native_path(accepted, scratch)->size(), 32767u);
    EXPECT_EQ(to_native_path(accepted + L"a", scratch).error(), make_generic_error(std::errc::value_too_large));
    const std::wstring native = L"\\??\\" + std::wstring(32763, L'b');
    EXPECT_EQ(to_native_path(native, scratch)->size(), 32767u);
    EXPECT_EQ(to_native_path(native + L"b", scratch).error(), make_generic_error(std::errc::value_too_large));
}

class tiny_buffer final : public generic_buffer_wrapper {
public:
    buffer_block reserve(std::size_t) noexcept override { return {storage_, sizeof(storage_)}; }

private:
    wchar_t storage_[4];
};

TEST(ToNativePath, ScratchTooSmallIsNotEnoughMemory) {
    tiny_buffer scratch;
    EXPECT_EQ(to_native_path(L"C:\\x", scratch).error(), make_generic_error(std::errc::not_enough_memory));
    EXPECT_EQ(copy_to_scratch(scratch, L"longer than four").error(), make_generic_error(std::errc::no_buffer_space));
    EXPECT_EQ(std::wstring(*copy_to_scratch(scratch, L"abc")), L"abc");
}

class FileStat : public ::testing::Test {
protected:
    void SetUp() override {
        file_ = root_.Path() / "data.bin";
        std::ofstream(file_) << "0123456789";
    }
    platform::testing::TestMachineRoot root_;
    std::filesystem::path file_;
};

TEST_F(FileStat, ByHandlePathAndNameAgree) {
    platform::UniqueFd fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
    const auto by_handle = file_stat_by_handle(fd.Get());
    const auto by_path = file_stat_by_path(file_.wstring());
    hybrid_buffer<512, wchar_t> storage;
    auto scratch = make_generic_buffer(storage);
    const auto by_name = file_stat_by_name(scratch, file_.wstring());
    ASSERT_TRUE(by_handle && by_path && by_name);
    EXPECT_EQ(by_handle->EndOfFile, 10);
    EXPECT_EQ(by_path->EndOfFile, 10);
    EXPECT_EQ(by_name->EndOfFile, 10);
    EXPECT_EQ(by_handle->FileId, by_name->FileId);
    EXPECT_NE(by_handle->FileId, 0);
    EXPECT_EQ(by_handle->NumberOfLinks, 1u);
}

TEST_F(FileStat, MissingFileIsAnNtStatus) {
    hybrid_buffer<512, wchar_t> storage;
    auto scratch = make_generic_buffer(storage);
    EXPECT_EQ(file_stat_by_name(scratch, (root_.Path() / "none").wstring()).error(),
              make_ntstatus_error(platform::STATUS_OBJECT_NAME_NOT_FOUND));
    EXPECT_EQ(file_stat_by_name(scratch, (root_.Path() / "no/such").wstring()).error(),
              make_ntstatus_error(platform::STATUS_OBJECT_PATH_NOT_FOUND));
    EXPECT_EQ(file_stat_by_path((root_.Path() / "none").wstring()).error(),
              make_win32_error(platform::ERROR_FILE_NOT_FOUND));
}

platform::NTSTATUS query_without_stat(int handle, platform::IoStatusBlock* io, void* information, std::uint32_t length,
                                      std::uint32_t information_class) {
    if (information_class == platform::FileStatInformation) return platform::STATUS_INVALID_INFO_CLASS;
    return platform::NtQueryInformationFile(handle, io, information, length, information_class);
}
platform::NTSTATUS by_name_not_implemented(const platform::ObjectAttributes*, platform::IoStatusBlock*, void*,
                                           std::uint32_t, std::uint32_t) {
    return platform::STATUS_NOT_IMPLEMENTED;
}

TEST_F(FileStat, OlderSystemsFallBackToNetworkOpenInformation) {
    testing::scoped_dynamic_api_override table;
    table.set<detail::api_id::NtQueryInformationFile>(&query_without_stat);
    table.set<detail::api_id::NtQueryInformationByName>(&by_name_not_implemented);
    platform::UniqueFd fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
    const auto by_handle = file_stat_by_handle(fd.Get());
    ASSERT_TRUE(by_handle.has_value());
    EXPECT_EQ(by_handle->EndOfFile, 10);
    EXPECT_EQ(by_handle->FileId, 0);
    EXPECT_EQ(by_handle->NumberOfLinks, 0u);
    hybrid_buffer<512, wchar_t> storage;
    auto scratch = make_generic_buffer(storage);
    const auto by_name = file_stat_by_name(scratch, file_.wstring());
    ASSERT_TRUE(by_name.has_value());
    EXPECT_EQ(by_name->EndOfFile, 10);
    EXPECT_EQ(by_name->FileId, 0);
}

TEST_F(FileStat, UsnDataIsNotKeptByThisVolume) {
    platform::UniqueFd fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
    std::uint8_t output[592];
    EXPECT_EQ(read_file_usn_data(fd.Get(), nullptr, 0, output, sizeof(output)).error(),
              make_ntstatus_error(platform::STATUS_INVALID_DEVICE_REQUEST));
    EXPECT_EQ(read_usn_record(fd.Get()).error(), make_ntstatus_error(platform::STATUS_INVALID_DEVICE_REQUEST));
}

}  // namespace
}  // namespace core_tech::v1
