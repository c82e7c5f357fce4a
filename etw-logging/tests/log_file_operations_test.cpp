/*
 * Runs the log folder operations against real files below a temporary machine root. Listing
 * returns the entries it found even when it ends early, while remove, rename and backup return an
 * error code in which false means success. Links are handled as links throughout: they are not
 * listed, not followed as folders, and their targets stay untouched. Failures also go to the
 * self-log, which the shared fixture captures.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "etw-logging/etw-controller/log_file_operations.h"
#include "logging_test_support.h"
#include "platform/text/TextEncoding.h"

namespace etw_logging::v1 {
namespace {

namespace fs = std::filesystem;

class log_file_operations : public testing::logging_fixture {
protected:
    // The base step comes first because it turns on the self-log output that the capturing tests
    // read.
    void SetUp() override {
        logging_fixture::SetUp();
        fs::create_directories(folder_);
    }
    // The stream is a temporary, so it is flushed and closed when the statement ends and the full
    // size is on disk before anything lists the folder.
    void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
    static std::wstring wide(const fs::path& path) { return platform::Utf8ToWide(path.native()); }
    // Cuts each path down to the part after its last slash and sorts, because a directory is read
    // in no fixed order.
    std::vector<std::wstring> listed_names() {
        std::vector<std::wstring> names;
        for (const auto& entry : enumerate_log_files(wide(folder_), {})) {
            names.push_back(entry.path.substr(entry.path.rfind(L'/') + 1));
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // machine_ belongs to the base class and is therefore built before this initialiser uses it.
    fs::path folder_ = machine_.Path() / "log";
};

TEST_F(log_file_operations, lists_files_and_folders_but_not_links) {
    write(folder_ / "qdx.etl", std::string(5000, 'x'));
    write(folder_ / "empty.etl", "");
    write(folder_ / "etw.lock", "");
    fs::create_directory(folder_ / "sub");
    write(machine_.Path() / "outside", "x");
    fs::create_symlink(machine_.Path() / "outside", folder_ / "planted.etl");
    // The link planted.etl is missing from the list although its target exists; the subfolder is
    // included.
    EXPECT_EQ(listed_names(), (std::vector<std::wstring>{L"empty.etl", L"etw.lock", L"qdx.etl", L"sub"}));
    for (const auto& entry : enumerate_log_files(wide(folder_), {})) {
        if (entry.path.ends_with(L"/qdx.etl")) {
            EXPECT_EQ(entry.size, 5000u);
            EXPECT_GT(entry.creation_time, 0u);
        }
        if (entry.path.ends_with(L"/empty.etl")) {
            EXPECT_EQ(entry.size, 0u);
        }
    }
}

// Three ways to end early: a stop already requested, a missing folder, and a link that leads to a
// folder. The last would show a.etl if the link were followed. Each logs one line about partial
// results, but only the stop logs a cancellation.
TEST_F(log_file_operations, a_stop_request_or_a_bad_folder_gives_what_was_found) {
    write(folder_ / "a.etl", "x");
    std::stop_source stop;
    stop.request_stop();
    start_capture();
    EXPECT_TRUE(enumerate_log_files(wide(folder_), stop.get_token()).empty());
    EXPECT_TRUE(enumerate_log_files(wide(machine_.Path() / "missing"), {}).empty());
    fs::create_directory_symlink(folder_, machine_.Path() / "link");
    EXPECT_TRUE(enumerate_log_files(wide(machine_.Path() / "link"), {}).empty());
    const std::string output = stop_capture();
    EXPECT_EQ(count(output, "[etw] enumeration cancelled\n"), 1u) << output;
    EXPECT_EQ(count(output, "-- returning partial results"), 3u) << output;
}

TEST_F(log_file_operations, remove_and_rename_act_on_links_not_their_targets) {
    write(machine_.Path() / "outside", "keep");
    fs::create_symlink(machine_.Path() / "outside", folder_ / "a.etl");
    fs::create_symlink(machine_.Path() / "outside", folder_ / "b.etl");
    EXPECT_FALSE(rename_log_file(wide(folder_ / "a.etl"), wide(folder_ / "a.bak")));
    EXPECT_TRUE(fs::is_symlink(folder_ / "a.bak"));
    EXPECT_FALSE(remove_log_file(wide(folder_ / "b.etl")));
    // symlink_status looks at the link itself. Plain exists would follow it, and so would also
    // report false for a link left behind with its target gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder_ / "b.etl")));
    std::ifstream kept(machine_.Path() / "outside");
    std::string text;
    kept >> text;
    EXPECT_EQ(text, "keep");
}

TEST_F(log_file_operations, failures_are_returned_and_logged) {
    start_capture();
    EXPECT_EQ(remove_log_file(wide(folder_ / "missing.etl")), std::error_code(ENOENT, std::system_category()));
    EXPECT_EQ(rename_log_file(wide(folder_ / "missing.etl"), wide(folder_ / "x.etl")),
              std::error_code(ENOENT, std::system_category()));
    // Backup is done through a rename, so this one failure logs both a rename line and a backup
    // line. That is why two rename failures are expected below.
    EXPECT_TRUE(backup_log_file(wide(folder_ / "missing.etl")));
    const std::string output = stop_capture();
    EXPECT_EQ(count(output, "[etw] failed to delete '"), 1u) << output;
    EXPECT_EQ(count(output, "[etw] rename failed for '"), 2u) << output;
    EXPECT_EQ(count(output, "[etw] failed to make backup of '"), 1u) << output;
}

TEST_F(log_file_operations, backup_renames_into_a_guid_name_in_the_same_folder) {
    write(folder_ / "qdx.etl", "data");
    ASSERT_FALSE(backup_log_file(wide(folder_ / "qdx.etl")));
    const auto names = listed_names();
    ASSERT_EQ(names.size(), 1u);
    // A GUID in braces is 38 characters and .bak adds 4. The single entry in the list shows that
    // the old name is gone.
    EXPECT_EQ(names[0].size(), 38u + 4u);
    EXPECT_TRUE(names[0].ends_with(L"}.bak"));
}

// Root passes ordinary permission checks, so the empty list and the refused delete must come from
// a check of the folder's owner. The file is still there afterwards.
TEST_F(log_file_operations, a_folder_owned_by_another_user_is_left_alone) {
    if (::geteuid() != 0) GTEST_SKIP() << "handing the folder to another user needs root";
    write(folder_ / "qdx.etl", "data");
    ASSERT_EQ(::chown(folder_.c_str(), 12345, 12345), 0);
    EXPECT_TRUE(enumerate_log_files(wide(folder_), {}).empty());
    EXPECT_TRUE(remove_log_file(wide(folder_ / "qdx.etl")));
    EXPECT_TRUE(fs::exists(folder_ / "qdx.etl"));
}

}  // namespace
}  // namespace etw_logging::v1
