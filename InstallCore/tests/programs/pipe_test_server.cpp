// Test program: serves one connection on a socket it makes itself, as whatever user it was started as.
//   pipe_test_server <folder> <socket name>
// Prints "listening" once the socket listens, then keeps the one connection it accepts open until the peer goes.
#include "platform/ipc/SeqPacketSocket.h"
#include "platform/process/ExitCode.h"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 3) return platform::FinishProcess(2);
    const platform::UniqueFd folder(::open(argv[1], O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::error_code error;
    const platform::UniqueFd listening = platform::ListenSeqPacket(folder.Get(), argv[2], ::getuid(), error);
    if (!listening) return platform::FinishProcess(3);
    std::printf("listening\n");
    std::fflush(stdout);
    if (platform::WaitForSocket(listening.Get(), -1, -1, -1, error) == 0) return platform::FinishProcess(4);
    const platform::UniqueFd connection = platform::AcceptSeqPacket(listening.Get(), error);
    if (!connection) return platform::FinishProcess(5);
    for (;;) {
        if (platform::WaitForSocket(connection.Get(), -1, -1, -1, error) == 0) break;
        std::vector<std::uint8_t> message;
        const auto status = platform::ReceiveMessage(connection.Get(), message, platform::kSeqPacketMessageLimit, error);
        if (status == platform::MessageStatus::Closed || status == platform::MessageStatus::Failed) break;
    }
    return platform::FinishProcess(0);
}
