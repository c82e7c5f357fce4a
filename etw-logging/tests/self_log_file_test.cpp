/*
 * Runs the self log against real files below the fixture's machine_ folder and checks which lines
 * reach etw.log, in what form, and when they must stay out. The fixture switches the log on
 * through its setting, each test prepares the folder and logs, and read_log turns the file back
 * into text. The outcome of opening the file is kept between lines, so a test must prepare the
 * folder before its first line or call reset_self_log_file again.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <sys/stat.h>
#include <unistd.h>
#include <fstream>
#include <sstream>

#include "core_tech/error_category.h"
#include "etw-logging/detail/global_settings_impl.h"
#include "etw-logging/detail/log_folder.h"
#include "etw-logging/detail/self_log.h"
#include "logging_test_support.h"
#include "platform/text/TextEncoding.h"

namespace etw_logging::v1 {
namespace {

namespace fs = std::filesystem;

// Switches "etw.log" on for one test and back off afterwards.
class self_log_file : public testing::logging_fixture {
protected:
    // The setting is written before the settings are reset and read again; in another order the
    // old value would stay in force.
    void SetUp() override {
        logging_fixture::SetUp();
        // With the variable unset, the setting below is the only switch that turns the log on.
        platform::WriteEnvironmentVariable(self_log_variable, std::nullopt);
        set_dword(etw_key_path, L"etw-internal-logs", 1);
        etw_logging::v1::testing::reset_settings_initialised();
        global_settings_impl enable;
        log_folder().recompute();
        testing::reset_self_log_file();
    }
    // Repeats the steps of SetUp with 0 while the base fixture still stands, so the next test does
    // not inherit an enabled log or an open file.
    void TearDown() override {
        set_dword(etw_key_path, L"etw-internal-logs", 0);
        etw_logging::v1::testing::reset_settings_initialised();
        global_settings_impl disable;
        testing::reset_self_log_file();
        logging_fixture::TearDown();
    }
    fs::path folder() const { return platform::WideToUtf8(log_folder().path()); }
    // A missing file gives no bytes and so an empty text, which is why tests that look for absent
    // text also need a check that something was written.
    std::wstring read_log() const {
        std::ifstream in(folder() / "etw.log", std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        const std::string data = bytes.str();
        return platform::Utf16LeBytesToWide(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    }
};

TEST_F(self_log_file, folder_is_below_program_data) {
    EXPECT_EQ(folder(), machine_.Path() / "var/lib/Corvane/qdx/log");
}

TEST_F(self_log_file, lines_are_appended_as_utf16_without_bom) {
    fs::create_directories(folder());
    // The number given to the macro is what the prefix shows, so the expected text does not move
    // when this source is edited.
    self_log({}, ETW_SELF_LOG_SITE(10, L"[etw] first %d"), 1);
    self_log({}, ETW_SELF_LOG_SITE(11, L"[etw] second \u00e9"));
    const std::wstring text = read_log();
    // On an empty text the search for the byte order mark below would pass without proving
    // anything.
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.find(L'\uFEFF'), std::wstring::npos);
    EXPECT_NE(text.find(L"[self_log_file_test.cpp:10] [etw] first 1\n"), std::wstring::npos);
    EXPECT_NE(text.find(L"[self_log_file_test.cpp:11] [etw] second \u00e9\n"), std::wstring::npos);
    EXPECT_LT(text.find(L"first"), text.find(L"second"));
}

TEST_F(self_log_file, a_missing_folder_is_tried_once) {
    self_log({}, ETW_SELF_LOG_SITE(20, L"[etw] lost"));
    // The folder now exists, so a second attempt to open the file would succeed; the file's
    // absence shows that the first failure is remembered.
    fs::create_directories(folder());
    self_log({}, ETW_SELF_LOG_SITE(21, L"[etw] also lost"));
    EXPECT_FALSE(fs::exists(folder() / "etw.log"));
}

TEST_F(self_log_file, a_planted_link_is_not_followed) {
    fs::create_directories(folder());
    const fs::path target = machine_.Path() / "target";
    // The link dangles: an open that followed it and created the file would bring the target into
    // being.
    fs::create_symlink(target, folder() / "etw.log");
    self_log({}, ETW_SELF_LOG_SITE(30, L"[etw] nowhere"));
    EXPECT_FALSE(fs::exists(target));
}

// Every process appends to "etw.log": only to a regular file of its own user, in a folder nobody else may write.
// Another user's file is not written, a FIFO is not waited on, a folder open to others (sticky or not) gets none.
TEST_F(self_log_file, only_a_file_of_this_user_in_a_folder_of_its_own_is_appended_to) {
    if (::geteuid() != 0) GTEST_SKIP() << "another user's file needs root to make it";
    struct planted_case {
        const char* label;
        mode_t folder_mode;
        bool fifo;
        uid_t owner;
    };
    const std::string users_text = "the user's own text";
    // Each case breaks one condition: the first a foreign owner, the second a file that is not
    // regular, the last two a folder others may write although the file is the user's own.
    for (const planted_case& c : {planted_case{"users_file", 0755, false, 65534}, planted_case{"fifo", 0755, true, 0},
                                  planted_case{"sticky_folder", 01777, false, 0},
                                  planted_case{"open_folder", 0777, false, 0}}) {
        fs::remove_all(folder());
        fs::create_directories(folder());
        // The mode is set explicitly because the umask limits what create_directories grants.
        ASSERT_EQ(::chmod(folder().c_str(), c.folder_mode), 0) << c.label;
        const fs::path log = folder() / "etw.log";
        if (c.fifo) {
            ASSERT_EQ(::mkfifo(log.c_str(), 0666), 0) << c.label;
        } else {
            std::ofstream(log) << users_text;
            ASSERT_EQ(::chown(log.c_str(), c.owner, c.owner), 0) << c.label;
        }
        // Without this the refusal of the previous case would be remembered and the next case
        // would pass untested.
        testing::reset_self_log_file();
        // Bounded: a line that waits on the FIFO fails the test, and is let go by opening the FIFO's other end.
        std::future<void> logged =
            std::async(std::launch::async, [] { self_log({}, ETW_SELF_LOG_SITE(35, L"[etw] not here")); });
        if (logged.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << c.label << ": the line waited on " << log;
            // O_NONBLOCK lets this open return at once; the reader it provides frees the blocked
            // writer, without which get below would hang.
            const int release = ::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (release >= 0) ::close(release);
        }
        logged.get();
        if (!c.fifo) {
            std::ifstream in(log, std::ios::binary);
            // Comparing the whole content catches truncation as well as an appended line.
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), users_text)
                << c.label;
        }
    }
}

TEST_F(self_log_file, overlong_lines_stay_out_of_the_file) {
    fs::create_directories(folder());
    const std::wstring long_text(40000, L'x');
    self_log({}, ETW_SELF_LOG_SITE(40, L"[etw] %ls"), long_text.c_str());
    // A short line after the long one shows that dropping a line does not shut the file.
    self_log({}, ETW_SELF_LOG_SITE(41, L"[etw] short"));
    const std::wstring text = read_log();
    EXPECT_EQ(text.find(L"xxxxxxxxxx"), std::wstring::npos);
    EXPECT_NE(text.find(L"[etw] short"), std::wstring::npos);
}

TEST_F(self_log_file, a_grown_log_is_set_aside_when_opened) {
    fs::create_directories(folder());
    { std::ofstream(folder() / "etw.log.old") << "older"; }
    { std::ofstream(folder() / "etw.log"); }
    // Extends the empty file to 67108864 bytes without writing them out.
    fs::resize_file(folder() / "etw.log", 64ULL << 20);
    self_log({}, ETW_SELF_LOG_SITE(60, L"[etw] fresh"));
    // This size also proves that the earlier etw.log.old, five bytes long, was replaced.
    EXPECT_EQ(fs::file_size(folder() / "etw.log.old"), 64ULL << 20);
    EXPECT_NE(read_log().find(L"[etw] fresh\n"), std::wstring::npos);
    EXPECT_LT(fs::file_size(folder() / "etw.log"), 4096u);
}

TEST_F(self_log_file, an_exception_becomes_the_lines_error) {
    fs::create_directories(folder());
    try {
        throw std::system_error(core_tech::v1::make_win32_error(5));
    } catch (...) {
        // The error code is taken from the exception: code 5 appears as [win32:5] after the site,
        // and 7 fills the format.
        self_log_exception(std::current_exception(), ETW_SELF_LOG_SITE(50, L"[etw] caught %d"), 7);
    }
    EXPECT_NE(read_log().find(L"[self_log_file_test.cpp:50][win32:5] [etw] caught 7 ("), std::wstring::npos)
        << platform::WideToUtf8(read_log());
}

}  // namespace
}  // namespace etw_logging::v1
