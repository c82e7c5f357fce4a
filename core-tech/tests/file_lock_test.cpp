#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core_tech/error_category.h"
#include "core_tech/file_lock.h"
#include "platform/filelock/FileLock.h"
#include "platform/testing/TestMachineRoot.h"
#include "platform/text/TextEncoding.h"

namespace core_tech::v1 {
namespace {

class file_lock_request : public ::testing::Test {
protected:
    std::unique_ptr<lock_file_request> make(lock_file_options options) {
        auto request = make_lock_file_request(path_, options);
        EXPECT_TRUE(request) << request.error().message();
        return request ? std::move(request.value()) : nullptr;
    }
    platform::testing::TestMachineRoot machine_;
    std::wstring path_ = platform::Utf8ToWide((machine_.Path() / "etw.lock").native());
};

TEST_F(file_lock_request, creates_the_file_and_keeps_it) {
    { auto request = make({0, true}); }
    EXPECT_TRUE(std::filesystem::is_regular_file(machine_.Path() / "etw.lock"));
}

TEST_F(file_lock_request, second_request_would_block_or_times_out_until_the_first_goes) {
    auto first = make({0, true});
    ASSERT_EQ(first->wait(-1), success_code());
    EXPECT_EQ(make({0, true})->wait(-1), make_generic_error(std::errc::operation_would_block));
    EXPECT_EQ(make({10, true})->wait(-1), make_generic_error(std::errc::timed_out));
    first.reset();
    EXPECT_EQ(make({0, true})->wait(-1), success_code());
}

TEST_F(file_lock_request, cancel_event_ends_the_wait_and_leaves_the_lock_free) {
    auto holder = make({0, true});
    ASSERT_EQ(holder->wait(-1), success_code());
    auto waiter = make({});
    platform::ManualResetEvent cancel;
    std::thread signaller([&cancel] { cancel.Set(); });
    EXPECT_EQ(waiter->wait(cancel.Get()), make_generic_error(std::errc::operation_canceled));
    signaller.join();
    holder.reset();
    EXPECT_EQ(make({0, true})->wait(-1), success_code());
}

TEST_F(file_lock_request, cancel_from_another_thread_ends_an_unbounded_wait_for_good) {
    auto holder = make({0, true});
    ASSERT_EQ(holder->wait(-1), success_code());
    auto waiter = make({});
    std::thread canceller([&waiter] { waiter->cancel(); });
    EXPECT_EQ(waiter->wait(-1), make_generic_error(std::errc::operation_canceled));
    canceller.join();
    holder.reset();
    EXPECT_EQ(waiter->wait(-1), make_generic_error(std::errc::operation_canceled));
}

TEST_F(file_lock_request, timeout_beyond_the_wait_range_is_invalid) {
    EXPECT_EQ(make({0x100000000ULL, true})->wait(-1), make_generic_error(std::errc::invalid_argument));
}

TEST_F(file_lock_request, a_link_in_place_of_the_file_is_refused) {
    std::filesystem::create_symlink(machine_.Path() / "elsewhere", machine_.Path() / "etw.lock");
    EXPECT_FALSE(make_lock_file_request(path_, {}));
    EXPECT_FALSE(std::filesystem::exists(machine_.Path() / "elsewhere"));
}

}  // namespace
}  // namespace core_tech::v1
