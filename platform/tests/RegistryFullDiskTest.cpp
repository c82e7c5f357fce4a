// The machine hive's disk is full (its folder is a small file system of its own, which only root may mount): a hive
// that cannot be made, or a write that does not fit, says the disk is full, from both faces, and the hive stays
// usable.
#include "platform/core/ErrnoCodes.h"
#include "platform/native/NativeFile.h"
#include "platform/registry/NtRegistry.h"
#include "platform/registry/Registry.h"
#include "platform/testing/RegistryTestKey.h"
#include "platform/testing/SmallFileSystem.h"
#include "platform/testing/TestMachineRoot.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform {
namespace registry_full_disk_test {
namespace {

namespace fs = std::filesystem;

// Each value is bigger than what a filled disk has left in its last page.
constexpr std::size_t kValueSize = 16 * 1024;
// A disk of this size holds far fewer values: the bound only ends a store that never reports its disk full.
constexpr int kMaxWrites = 64;

std::wstring ValueName(int index) { return L"value-" + std::to_wstring(index); }

class RegistryFullDisk : public ::testing::Test {
protected:
    // Mounts the hive's folder with `options`; skips where this process may not mount.
    void Mount(const std::string& options) {
        if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
        folder_ = machine_.Path() / "var/lib/qdx-registry";
        fs::create_directories(folder_);
        disk_.emplace(folder_, options + ",mode=0755");
        if (!disk_->Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(disk_->Error());
    }

    LSTATUS CreateKey() {
        return RegCreateKeyEx(HKEY_LOCAL_MACHINE, L"Software\\FullDisk", 0, nullptr, 0,
                              KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, key_.Out(), nullptr);
    }

    LSTATUS Write(int index) {
        const std::vector<std::uint8_t> data(kValueSize, static_cast<std::uint8_t>(index));
        return RegSetValueEx(key_.Get(), ValueName(index).c_str(), 0, REG_BINARY, data.data(),
                             static_cast<DWORD>(data.size()));
    }

    NTSTATUS NativeWrite(int index) {
        const std::wstring name = ValueName(index);
        UnicodeString counted;
        counted.Length = static_cast<std::uint16_t>(name.size() * sizeof(wchar_t));
        counted.MaximumLength = counted.Length;
        counted.Buffer = const_cast<wchar_t*>(name.data());
        std::vector<std::uint8_t> data(kValueSize, static_cast<std::uint8_t>(index));
        return NtSetValueKey(key_.Get(), &counted, 0, REG_BINARY, data.data(), static_cast<std::uint32_t>(data.size()));
    }

    // The size of the value, or the status that refused reading it.
    DWORD ReadSize(int index) {
        DWORD size = 0;
        const LSTATUS status = RegQueryValueEx(key_.Get(), ValueName(index).c_str(), nullptr, nullptr, nullptr, &size);
        return status == ERROR_SUCCESS ? size : static_cast<DWORD>(status);
    }

    // Declared so that the key is closed before the file system goes, and the file system before the root.
    testing::TestMachineRoot machine_;
    fs::path folder_;
    std::optional<testing::SmallFileSystem> disk_;
    testing::RegistryKey key_;
};

TEST_F(RegistryFullDisk, AWriteThatDoesNotFitSaysTheDiskIsFull) {
    ASSERT_NO_FATAL_FAILURE(Mount("size=1m"));
    if (IsSkipped()) return;
    ASSERT_EQ(CreateKey(), ERROR_SUCCESS);
    ASSERT_EQ(Write(0), ERROR_SUCCESS);
    ASSERT_TRUE(testing::SmallFileSystem::FillBytes(folder_ / "filler"));

    LSTATUS status = ERROR_SUCCESS;
    int index = 1;
    for (; index <= kMaxWrites && status == ERROR_SUCCESS; ++index) status = Write(index);
    EXPECT_EQ(status, static_cast<LSTATUS>(ERROR_DISK_FULL));

    NTSTATUS native = STATUS_SUCCESS;
    for (int round = 0; round < kMaxWrites && native == STATUS_SUCCESS; ++round) native = NativeWrite(index++);
    EXPECT_EQ(native, STATUS_DISK_FULL);

    // What was written before is whole, and with room again the hive takes writes.
    EXPECT_EQ(ReadSize(0), kValueSize);
    ASSERT_TRUE(fs::remove(folder_ / "filler"));
    EXPECT_EQ(Write(index), ERROR_SUCCESS);
    EXPECT_EQ(ReadSize(index), kValueSize);
}

// No inode is left for the hive's file: making the hive fails as a full disk, and with room again it is made.
TEST_F(RegistryFullDisk, AHiveThatCannotBeMadeSaysTheDiskIsFull) {
    ASSERT_NO_FATAL_FAILURE(Mount("size=1m,nr_inodes=16"));
    if (IsSkipped()) return;
    ASSERT_TRUE(testing::SmallFileSystem::FillInodes(folder_));

    EXPECT_EQ(CreateKey(), static_cast<LSTATUS>(ERROR_DISK_FULL));

    for (const auto& entry : fs::directory_iterator(folder_)) fs::remove(entry.path());
    ASSERT_EQ(CreateKey(), ERROR_SUCCESS);
    EXPECT_EQ(Write(0), ERROR_SUCCESS);
    EXPECT_EQ(ReadSize(0), kValueSize);
}

}  // namespace
}  // namespace registry_full_disk_test
}  // namespace platform
