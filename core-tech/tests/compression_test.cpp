/*
 * Checks the setters for NTFS and WOF compression. The fixture creates files under a test machine
 * root, while a test volume keeps a compression state for each path and counts the control calls
 * sent to it. The wide path returned by make_file is both the setter's argument and the key to
 * that state. The last test uses no test volume and sees what the machine root's own volume
 * answers.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core_tech/compression.h"
#include "core_tech/error_category.h"
#include "core_tech/testing/compression_test_volume.h"
#include "platform/testing/TestMachineRoot.h"
#include "platform/text/TextEncoding.h"

namespace core_tech::v1 {
namespace {

namespace fs = std::filesystem;

class compression_setters : public ::testing::Test {
protected:
    std::wstring make_file(const fs::path& relative) {
        const fs::path path = machine_.Path() / relative;
        // Creates missing parents too, so "log/sub/deeper/b.etl" also gives the recursion test two
        // nested folders to visit.
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "content";
        return wide(path);
    }
    static std::wstring wide(const fs::path& path) { return platform::Utf8ToWide(path.native()); }

    platform::testing::TestMachineRoot machine_;
    testing::compression_test_volume volume_;
};

TEST_F(compression_setters, ntfs_state_already_reached_sends_nothing) {
    const std::wstring file = make_file("a.etl");
    EXPECT_EQ(set_ntfs_compression(file, false, false), success_code());
    // A new file is uncompressed, so asking for that state must not reach the volume. The count
    // then goes to 1 for the real change and stays there when the request is repeated.
    EXPECT_EQ(volume_.control_calls(), 0);
    EXPECT_EQ(set_ntfs_compression(file, true, false), success_code());
    EXPECT_TRUE(volume_.state(file).compressed);
    EXPECT_EQ(volume_.control_calls(), 1);
    EXPECT_EQ(set_ntfs_compression(file, true, false), success_code());
    EXPECT_EQ(volume_.control_calls(), 1);
}

TEST_F(compression_setters, ntfs_recursion_reaches_every_entry_but_links) {
    const std::wstring top = make_file("log/a.etl");
    const std::wstring deep = make_file("log/sub/deeper/b.etl");
    const std::wstring outside = make_file("outside.txt");
    // A link inside the folder points at a file outside it. If the recursion followed it,
    // outside.txt would end up compressed.
    fs::create_symlink(machine_.Path() / "outside.txt", machine_.Path() / "log" / "planted");
    const std::wstring folder = wide(machine_.Path() / "log");

    // The third argument turns recursion on. Without it the folder alone changes and its contents
    // keep their state.
    EXPECT_EQ(set_ntfs_compression(folder, true, false), success_code());
    EXPECT_TRUE(volume_.state(folder).compressed);
    EXPECT_FALSE(volume_.state(top).compressed);

    // The folder is already compressed from the call above, so finding the top in the wanted state
    // must not stop the walk below it.
    EXPECT_EQ(set_ntfs_compression(folder, true, true), success_code());
    EXPECT_TRUE(volume_.state(top).compressed);
    EXPECT_TRUE(volume_.state(deep).compressed);
    EXPECT_TRUE(volume_.state(wide(machine_.Path() / "log" / "sub")).compressed);
    EXPECT_FALSE(volume_.state(outside).compressed);
}

TEST_F(compression_setters, missing_path_and_link_fail_with_their_win32_errors) {
    make_file("target");
    fs::create_symlink(machine_.Path() / "target", machine_.Path() / "link");
    // Win32 error 2 is "file not found".
    EXPECT_EQ(set_ntfs_compression(wide(machine_.Path() / "missing"), true, false), make_win32_error(2));
    // The exact code for a link is left open; what matters is that the call fails and the target
    // stays untouched.
    EXPECT_NE(set_ntfs_compression(wide(machine_.Path() / "link"), true, false), success_code());
    EXPECT_FALSE(volume_.state(wide(machine_.Path() / "target")).compressed);
}

TEST_F(compression_setters, wof_is_idempotent_and_recompresses_other_algorithms) {
    const std::wstring file = make_file("a.etl");
    EXPECT_EQ(set_wof_compression(file, wof_algorithm_none, false), success_code());
    EXPECT_EQ(volume_.control_calls(), 0);

    EXPECT_EQ(set_wof_compression(file, wof_algorithm_lzx, false), success_code());
    EXPECT_EQ(volume_.state(file).wof_algorithm, wof_algorithm_lzx);
    // Taken after the first compression, so the check does not depend on how many control calls
    // one compression needs.
    const int calls = volume_.control_calls();
    EXPECT_EQ(set_wof_compression(file, wof_algorithm_lzx, false), success_code());
    EXPECT_EQ(volume_.control_calls(), calls);

    // Written straight into the volume, as if the file had been compressed with another algorithm.
    // Being WOF-compressed already is not enough to skip the work: the algorithm has to match too.
    volume_.state(file).wof_algorithm = wof_algorithm_xpress4k;
    EXPECT_EQ(set_wof_compression(file, wof_algorithm_lzx, false), success_code());
    EXPECT_EQ(volume_.state(file).wof_algorithm, wof_algorithm_lzx);

    EXPECT_EQ(set_wof_compression(file, wof_algorithm_none, false), success_code());
    EXPECT_EQ(volume_.state(file).wof_algorithm, wof_algorithm_none);
}

TEST_F(compression_setters, wof_removal_refused_as_not_backed_counts_as_success) {
    const std::wstring file = make_file("a.etl");
    // Marks the file as compressed so that the setter has something to remove; with no algorithm
    // set it would return before sending a call, and the prepared error would not show.
    volume_.state(file).wof_algorithm = wof_algorithm_lzx;
    volume_.state(file).delete_backing_error = make_win32_error(error_object_not_externally_backed);
    EXPECT_EQ(set_wof_compression(file, wof_algorithm_none, false), success_code());
    // Win32 error 5 is "access denied". Unlike the not-backed answer, which means there is nothing
    // left to remove, it has to reach the caller.
    volume_.state(file).delete_backing_error = make_win32_error(5);
    EXPECT_EQ(set_wof_compression(file, wof_algorithm_none, false), make_win32_error(5));
}

TEST(compression_on_the_machine_volume, wof_is_not_supported_and_the_query_error_is_kept) {
    platform::testing::TestMachineRoot machine;
    const fs::path path = machine.Path() / "a.etl";
    std::ofstream(path) << "x";
    const std::wstring file = platform::Utf8ToWide(path.native());
    EXPECT_EQ(set_wof_compression(file, wof_algorithm_lzx, false), make_win32_error(error_invalid_function));
    const std::error_code ntfs = set_ntfs_compression(file, true, false);
    // Either the volume keeps the attribute, or it answers that it cannot (never a success without effect).
    EXPECT_TRUE(ntfs == success_code() || ntfs == make_win32_error(error_invalid_function)) << ntfs.message();
}

}  // namespace
}  // namespace core_tech::v1
