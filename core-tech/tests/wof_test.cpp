/*
 * Checks how a file's WOF backing is detected, judged corrupt, removed and recovered. The fixture
 * puts a file holding "damaged" on disk; a test then sets the volume's state for that path and
 * calls the library on the same path. The state supplies the backing and the injected errors,
 * while the results of recovery and swapping are read back from disk. The last test sets up no
 * such volume and so covers a plain file without a backing.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core_tech/compression.h"
#include "core_tech/error_category.h"
#include "core_tech/testing/compression_test_volume.h"
#include "core_tech/wof.h"
#include "platform/testing/TestMachineRoot.h"
#include "platform/text/TextEncoding.h"

namespace core_tech::v1 {
namespace {

namespace fs = std::filesystem;

class wof_repair : public ::testing::Test {
protected:
    void SetUp() override {
        std::ofstream(path_) << "damaged";
        file_ = platform::Utf8ToWide(path_.native());
    }
    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // path_ is initialised from machine_.Path(), so machine_ has to stay declared above it. file_
    // is the wide form of the same path and is empty until SetUp fills it.
    platform::testing::TestMachineRoot machine_;
    testing::compression_test_volume volume_;
    fs::path path_ = machine_.Path() / "a.etl";
    std::wstring file_;
};

TEST_F(wof_repair, algorithm_and_corruption_follow_the_backing) {
    // An untouched state gives a successful result that holds -1: having no backing is a value,
    // not an error.
    ASSERT_TRUE(is_wof_compressed(file_));
    EXPECT_EQ(is_wof_compressed(file_).value(), -1);
    EXPECT_FALSE(wof_is_corrupt(file_).value());

    auto& state = volume_.state(file_);
    state.wof_algorithm = wof_algorithm_lzx;
    EXPECT_EQ(is_wof_compressed(file_).value(), wof_algorithm_lzx);
    EXPECT_FALSE(wof_is_corrupt(file_).value());
    state.corrupt = true;
    EXPECT_TRUE(wof_is_corrupt(file_).value());

    // The corrupt flag is still set from above, yet the corruption query now succeeds with false,
    // while the algorithm query fails.
    state.provider = 1;  // another provider than the file provider
    EXPECT_EQ(is_wof_compressed(file_).error(), make_generic_error(std::errc::not_supported));
    EXPECT_FALSE(wof_is_corrupt(file_).value());
}

TEST_F(wof_repair, removal_handles_a_missing_stream_and_a_refused_backing) {
    auto& state = volume_.state(file_);
    state.wof_algorithm = wof_algorithm_lzx;
    // A missing stream must not stop the removal: it still succeeds and the algorithm falls back
    // to -1.
    state.stream_present = false;
    ASSERT_TRUE(remove_wof_compression(file_));
    EXPECT_EQ(state.wof_algorithm, -1);

    // The backing cannot be removed, no reparse point is left and the stream is locked: the chunk table is corrupt.
    state.delete_backing_error = make_win32_error(5);
    state.delete_reparse_error = make_win32_error(error_not_a_reparse_point);
    state.delete_stream_error = make_win32_error(5);
    EXPECT_EQ(remove_wof_compression(file_).error(), make_win32_error(error_wof_file_resource_table_corrupt));
}

TEST_F(wof_repair, in_place_recovery_swaps_and_removes_the_stale_backup) {
    volume_.state(file_).recovered_content = "rebuilt";
    // The backup name is already taken before recovery starts; success shows that a leftover there
    // does not block the swap.
    std::ofstream(machine_.Path() / "a.etl.wof-corrupt") << "stale";
    auto written = recover_wof_file(file_, {{}, true});
    ASSERT_TRUE(written) << written.error().message();
    // The result is the size of the recovered content: "rebuilt" has 7 bytes.
    EXPECT_EQ(written.value(), 7u);
    EXPECT_EQ(read(path_), "rebuilt");
    EXPECT_FALSE(fs::exists(machine_.Path() / "a.etl.wof-corrupt"));
    EXPECT_FALSE(fs::exists(machine_.Path() / "a.etl.recovered"));
}

TEST_F(wof_repair, recovery_to_a_named_output_leaves_the_file) {
    volume_.state(file_).recovered_content = "rebuilt";
    const fs::path output = machine_.Path() / "out.bin";
    const std::wstring output_text = platform::Utf8ToWide(output.native());
    ASSERT_TRUE(recover_wof_file(file_, {output_text, false}));
    EXPECT_EQ(read(output), "rebuilt");
    EXPECT_EQ(read(path_), "damaged");
}

TEST_F(wof_repair, a_failed_swap_moves_the_file_back) {
    // The rebuilt file is missing, so the second move fails and the first is undone.
    EXPECT_FALSE(replace_inplace(file_, platform::Utf8ToWide((machine_.Path() / "gone").native())));
    EXPECT_EQ(read(path_), "damaged");
    EXPECT_FALSE(fs::exists(machine_.Path() / "a.etl.wof-corrupt"));
}

TEST(wof_on_the_machine_volume, nothing_is_backed_and_raw_recovery_needs_a_drive) {
    platform::testing::TestMachineRoot machine;
    const fs::path path = machine.Path() / "a.etl";
    std::ofstream(path) << "x";
    const std::wstring file = platform::Utf8ToWide(path.native());
    EXPECT_EQ(is_wof_compressed(file).value(), -1);
    EXPECT_FALSE(wof_is_corrupt(file).value());
    // The refusal must come without a half-made .recovered file left beside the source.
    EXPECT_EQ(recover_wof_file(file, {{}, true}).error(), make_generic_error(std::errc::invalid_argument));
    EXPECT_FALSE(fs::exists(machine.Path() / "a.etl.recovered"));
    EXPECT_TRUE(check_volume_path(L"\\\\?\\C:\\x"));
    EXPECT_FALSE(check_volume_path(L"\\\\server\\share\\x"));
}

}  // namespace
}  // namespace core_tech::v1
