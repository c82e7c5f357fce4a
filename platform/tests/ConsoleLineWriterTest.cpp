/*
 * Checks that console lines reach the chosen standard stream as UTF-8 with a newline, and that
 * writing to a pipe without a reader leaves the process running. RedirectedStream swaps a pipe in
 * for the stream; a test writes, calls Restore, and then looks at the result.
 */
#include "platform/console/ConsoleLineWriter.h"
#include "platform/core/UniqueFd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace console_line_writer_test {
namespace {

using platform::ConsoleLineWriter;
using platform::ConsoleStream;
using platform::UniqueFd;

// Puts a pipe in place of one of the process's standard streams for the life of the object.
class RedirectedStream {
public:
    explicit RedirectedStream(int stream) : stream_(stream), saved_(::dup(stream)) {
        int fds[2] = {-1, -1};
        // On failure redirected_ stays false, which makes Restore do nothing.
        if (::pipe(fds) != 0) return;
        read_ = UniqueFd(fds[0]);
        UniqueFd write(fds[1]);
        // Text already buffered must go to the old target before the descriptor is replaced, or it
        // would end up in the pipe.
        std::fflush(stream == STDOUT_FILENO ? stdout : stderr);
        redirected_ = ::dup2(write.Get(), stream) == stream;
    }
    ~RedirectedStream() { Restore(); }

    bool Redirected() const { return redirected_; }
    // Puts the stream back; the pipe's write end then closes with it.
    void Restore() {
        // Lets the destructor run after an explicit Restore without putting the stream back twice.
        if (!redirected_) return;
        std::fflush(stream_ == STDOUT_FILENO ? stdout : stderr);
        ::dup2(saved_.Get(), stream_);
        redirected_ = false;
    }
    void CloseReader() { read_.Reset(); }
    // Reads until end of file, so Restore must come first: while the stream still holds the write
    // end, the read would block.
    std::string ReadAll() {
        std::string text;
        char buffer[256];
        ssize_t got = 0;
        while ((got = ::read(read_.Get(), buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(got));
        return text;
    }

private:
    int stream_;
    UniqueFd saved_;
    UniqueFd read_;
    bool redirected_ = false;
};

TEST(ConsoleLineWriter, WritesWholeUtf8LinesToTheChosenStream) {
    RedirectedStream output(STDOUT_FILENO);
    RedirectedStream error(STDERR_FILENO);
    ASSERT_TRUE(output.Redirected());
    ASSERT_TRUE(error.Redirected());
    ConsoleLineWriter::WriteLine(std::wstring_view(L"caf\u00e9"));
    ConsoleLineWriter::WriteLine(ConsoleStream::Error, "to the error stream");
    ConsoleLineWriter::WriteLine(ConsoleStream::Output, "");
    // Both streams are put back before the checks, so that failure messages reach the real
    // console.
    output.Restore();
    error.Restore();
    EXPECT_EQ(output.ReadAll(), "caf\xC3\xA9\n\n");
    EXPECT_EQ(error.ReadAll(), "to the error stream\n");
}

TEST(ConsoleLineWriter, AReaderThatWentAwayDoesNotEndTheProcess) {
    RedirectedStream output(STDOUT_FILENO);
    ASSERT_TRUE(output.Redirected());
    output.CloseReader();
    // Without SIGPIPE held back this would end the test program.
    ConsoleLineWriter::WriteLine("nobody reads this");
    output.Restore();
    sigset_t pending;
    sigemptyset(&pending);
    ASSERT_EQ(sigpending(&pending), 0);
    // A SIGPIPE that was merely blocked during the write would still be pending and could strike
    // later, so none may be left over.
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

}  // namespace
}  // namespace console_line_writer_test
