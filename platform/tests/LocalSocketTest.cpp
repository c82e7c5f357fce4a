#include "platform/com/LocalSocket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <span>
#include <thread>
#include <vector>

#include <pthread.h>

namespace local_socket_test {
namespace {

using namespace platform;

constexpr std::size_t kMiB = 1024 * 1024;

std::vector<std::uint8_t> Pattern(std::size_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 13 + (i >> 9));
    return bytes;
}

std::vector<std::uint8_t> Concat(const std::vector<std::uint8_t>& first, const std::vector<std::uint8_t>& second) {
    std::vector<std::uint8_t> joined(first);
    joined.insert(joined.end(), second.begin(), second.end());
    return joined;
}

// Sets a signal's action for one test and puts the old one back.
class ScopedSignalAction {
public:
    ScopedSignalAction(int signal, void (*handler)(int)) : signal_(signal) {
        struct sigaction action {};
        action.sa_handler = handler;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART: a blocked send returns early
        ::sigaction(signal_, &action, &previous_);
    }
    ~ScopedSignalAction() { ::sigaction(signal_, &previous_, nullptr); }
    ScopedSignalAction(const ScopedSignalAction&) = delete;
    ScopedSignalAction& operator=(const ScopedSignalAction&) = delete;

private:
    int signal_;
    struct sigaction previous_ {};
};

// Reads `size` bytes on its own thread, then whether the stream ends right there, and closes.
class Receiver {
public:
    Receiver(UniqueFd fd, std::size_t size) : fd_(std::move(fd)), bytes_(size) {
        thread_ = std::thread([this] {
            whole_ = ReadExact(fd_.Get(), bytes_.data(), bytes_.size());
            std::uint8_t more = 0;
            endsThere_ = !ReadExact(fd_.Get(), &more, 1);
            fd_.Reset();  // a writer that sends too much fails instead of blocking
        });
    }
    ~Receiver() { Join(); }
    void Join() {
        if (thread_.joinable()) thread_.join();
    }
    bool Whole() const { return whole_; }
    bool EndsThere() const { return endsThere_; }
    const std::vector<std::uint8_t>& Bytes() const { return bytes_; }

private:
    UniqueFd fd_;
    std::vector<std::uint8_t> bytes_;
    bool whole_ = false;
    bool endsThere_ = false;
    std::thread thread_;
};

struct Sizes {
    std::size_t first;
    std::size_t second;
};

// The peer gets the first part, then the second, and nothing else, whichever part is empty or larger than the
// socket holds at once.
TEST(LocalSocket, WriteAllPartsDeliversExactlyFirstThenSecond) {
    const Sizes cases[] = {
        {0, 0}, {0, 5}, {5, 0}, {3, 4}, {0, 3 * kMiB + 1}, {3 * kMiB + 3, 0}, {kMiB + 1, 3 * kMiB + 5},
    };
    for (const Sizes& test : cases) {
        SCOPED_TRACE(::testing::Message() << test.first << " + " << test.second);
        UniqueFd near;
        UniqueFd far;
        std::error_code error;
        ASSERT_TRUE(MakeLocalStreamPair(near, far, error)) << error.message();
        const std::vector<std::uint8_t> first = Pattern(test.first, 0x11);
        const std::vector<std::uint8_t> second = Pattern(test.second, 0x77);
        Receiver receiver(std::move(far), test.first + test.second);
        EXPECT_TRUE(WriteAllParts(near.Get(), first, second));
        near.Reset();
        receiver.Join();
        EXPECT_TRUE(receiver.Whole());
        EXPECT_TRUE(receiver.EndsThere());
        EXPECT_TRUE(receiver.Bytes() == Concat(first, second));
    }
}

std::atomic<int> interruptions{0};
void CountInterruption(int) { interruptions.fetch_add(1, std::memory_order_relaxed); }

// A send that a signal cuts short, after some bytes or before any, goes on from the first byte not yet sent, in
// either part.
TEST(LocalSocket, WriteAllPartsGoesOnAfterSignalsCutTheSendShort) {
    constexpr std::size_t kChunk = 64 * 1024;
    const ScopedSignalAction counting(SIGUSR2, CountInterruption);
    UniqueFd near;
    UniqueFd far;
    std::error_code error;
    ASSERT_TRUE(MakeLocalStreamPair(near, far, error)) << error.message();
    const std::vector<std::uint8_t> first = Pattern(kMiB + 7, 0x23);
    const std::vector<std::uint8_t> second = Pattern(2 * kMiB + 5, 0x9C);
    interruptions = 0;
    std::atomic<bool> writing{true};
    bool written = false;
    std::thread writer([&, fd = std::move(near)]() mutable {
        written = WriteAllParts(fd.Get(), first, second);
        fd.Reset();
        writing = false;
    });
    std::thread interrupter([&, target = writer.native_handle()] {
        while (writing) {
            ::pthread_kill(target, SIGUSR2);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    // Each chunk is read only after two signals have reached the writer: blocked on a full socket, the first cuts a
    // send short after some bytes, the second finds the next send blocked before its first byte.
    std::vector<std::uint8_t> received(first.size() + second.size());
    bool whole = true;
    for (std::size_t at = 0; at < received.size() && whole; at += kChunk) {
        const int seen = interruptions.load();
        while (writing && interruptions.load() < seen + 2) std::this_thread::sleep_for(std::chrono::microseconds(50));
        whole = ReadExact(far.Get(), received.data() + at, std::min(kChunk, received.size() - at));
    }
    std::uint8_t more = 0;
    const bool endsThere = !ReadExact(far.Get(), &more, 1);
    far.Reset();  // a writer that sends too much fails instead of blocking
    interrupter.join();
    writer.join();
    EXPECT_TRUE(written);
    EXPECT_TRUE(whole);
    EXPECT_TRUE(endsThere);
    EXPECT_TRUE(received == Concat(first, second));
    EXPECT_GT(interruptions.load(), 0) << "no signal reached the writer: nothing was cut short";
}

// A peer that goes away, before the write or in the middle of it, makes the write fail; it never raises SIGPIPE,
// which would end the process.
TEST(LocalSocket, WriteAllPartsToAPeerThatClosesFails) {
    struct Case {
        Sizes sizes;
        std::size_t readBeforeClosing;  // 0: closed before anything is written
    };
    const Case cases[] = {
        {{5, 0}, 0},
        {{0, 5}, 0},
        {{3, 4}, 0},
        {{2 * kMiB, 2 * kMiB}, 100 * 1024},
        {{0, 4 * kMiB}, 100 * 1024},
    };
    const ScopedSignalAction deadly(SIGPIPE, SIG_DFL);
    for (const Case& test : cases) {
        SCOPED_TRACE(::testing::Message() << test.sizes.first << " + " << test.sizes.second);
        UniqueFd near;
        UniqueFd far;
        std::error_code error;
        ASSERT_TRUE(MakeLocalStreamPair(near, far, error)) << error.message();
        const std::vector<std::uint8_t> first = Pattern(test.sizes.first, 0x01);
        const std::vector<std::uint8_t> second = Pattern(test.sizes.second, 0x02);
        if (test.readBeforeClosing == 0) far.Reset();
        std::thread closer([&] {
            if (!far) return;
            std::vector<std::uint8_t> some(test.readBeforeClosing);
            EXPECT_TRUE(ReadExact(far.Get(), some.data(), some.size()));
            far.Reset();
        });
        EXPECT_FALSE(WriteAllParts(near.Get(), first, second));
        closer.join();
    }
}

}  // namespace
}  // namespace local_socket_test
