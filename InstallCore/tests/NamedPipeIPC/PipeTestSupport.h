#pragma once

#include "InstallCore/src/NamedPipeIPC/MoveVector.h"
#include "platform/core/UniqueFd.h"
#include "platform/ipc/PipesFolder.h"
#include "platform/ipc/SeqPacketSocket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace InstallCore::testing {

// Bound of every wait of the pipe tests: reached only when a test fails.
inline constexpr std::chrono::seconds kPipeTestBound{20};

// Things that arrive on other threads, taken one at a time with a bounded wait.
template <typename T>
class Mailbox {
public:
    void Put(T item) {
        {
            std::scoped_lock lock(lock_);
            items_.push_back(std::move(item));
        }
        changed_.notify_all();
    }
    // False when nothing arrived within the bound.
    bool Take(T& item, std::chrono::milliseconds bound = kPipeTestBound) {
        std::unique_lock lock(lock_);
        if (!changed_.wait_for(lock, bound, [this] { return !items_.empty(); })) return false;
        item = std::move(items_.front());
        items_.pop_front();
        return true;
    }
    std::size_t Size() {
        std::scoped_lock lock(lock_);
        return items_.size();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<T> items_;
};

// Two connected ends of a real socket in the pipes folder of the current machine root.
struct SocketPair {
    platform::UniqueFd server;
    platform::UniqueFd client;

    static SocketPair Make(const std::string& name = "pair") {
        SocketPair pair;
        std::error_code error;
        const platform::UniqueFd folder = platform::OpenPipesFolder(error);
        EXPECT_TRUE(folder.IsValid()) << error.message();
        const platform::UniqueFd listening = platform::ListenSeqPacket(folder.Get(), name, 0, error);
        EXPECT_TRUE(listening.IsValid()) << error.message();
        pair.client = platform::ConnectSeqPacket(folder.Get(), name, error);
        EXPECT_TRUE(pair.client.IsValid()) << error.message();
        pair.server = platform::AcceptSeqPacket(listening.Get(), error);
        EXPECT_TRUE(pair.server.IsValid()) << error.message();
        platform::RemoveSocketFile(folder.Get(), name);
        return pair;
    }
};

inline MoveVector<unsigned char> Bytes(const std::string& text) {
    return MoveVector<unsigned char>(text.begin(), text.end());
}

// The next whole message on a blocking-style read of a non-blocking socket (bounded).
inline bool ReadMessage(int fd, std::vector<std::uint8_t>& message) {
    const auto deadline = std::chrono::steady_clock::now() + kPipeTestBound;
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code error;
        if (platform::WaitForSocket(fd, -1, -1, -1, error) == 0) return false;
        const platform::MessageStatus status =
            platform::ReceiveMessage(fd, message, platform::kSeqPacketMessageLimit, error);
        if (status == platform::MessageStatus::Done) return true;
        if (status != platform::MessageStatus::WouldBlock) return false;
    }
    return false;
}

inline bool WriteMessage(int fd, const std::vector<std::uint8_t>& message) {
    std::error_code error;
    return platform::SendMessage(fd, message.data(), message.size(), error) == platform::MessageStatus::Done;
}

}  // namespace InstallCore::testing
