// The owned descriptor closes exactly once whoever holds it last, and the write-sync-close routine
// that durable replacements share reports a full disk and never leaks the descriptor.
#include "platform/MvFd.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>

namespace mv {
namespace {

// fcntl with F_GETFD fails with -1 for a descriptor number that is not open, which is how the
// tests see a close.
bool IsOpenDescriptor(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

// Each move leaves its source empty, so only third closes raw when the scope ends.
TEST(MvFdTest, MovingHandsOverOwnershipAndTheLastOwnerCloses) {
    int raw = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    {
        TMvFd first(raw);
        TMvFd second(std::move(first));
        EXPECT_FALSE(first.IsOpen());
        TMvFd third;
        third = std::move(second);
        EXPECT_EQ(third.Get(), raw);
        EXPECT_TRUE(IsOpenDescriptor(raw));
    }
    EXPECT_FALSE(IsOpenDescriptor(raw));
}

TEST(MvFdTest, AssigningOverAnOpenDescriptorClosesTheOldOne) {
    int a = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int b = open("/dev/null", O_RDONLY | O_CLOEXEC);
    TMvFd holder(a);
    // Move-assigning over holder closes a before holder takes b.
    holder = TMvFd(b);
    EXPECT_FALSE(IsOpenDescriptor(a));
    EXPECT_EQ(holder.Get(), b);
    // Release hands the descriptor back without closing it, so the test must close it itself.
    int released = holder.Release();
    EXPECT_FALSE(holder.IsOpen());
    EXPECT_TRUE(IsOpenDescriptor(released));
    close(released);
}

TEST(MvFdTest, ReadFullCollectsShortReadsUntilTheEnd) {
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    TMvFd reader(pipeFds[0]);
    std::thread writer([fd = pipeFds[1]] {
        // Three separate writes: the reader sees them as short reads.
        for (const char* part : {"abc", "defg", "hi"}) {
            WriteAll(fd, part, std::char_traits<char>::length(part));
            usleep(10000);
        }
        close(fd);
    });
    char buffer[32] = {};
    // The three writes arrive as separate short reads. ReadFull keeps reading until end of file,
    // here 3+4+2 = 9 bytes, because the 32-byte buffer never fills.
    ssize_t n = ReadFull(reader.Get(), buffer, sizeof buffer);
    writer.join();
    ASSERT_EQ(n, 9);
    EXPECT_EQ(std::string(buffer, 9), "abcdefghi");
}

TEST(MvFdTest, WriteSyncAndCloseReportsAFullDiskAndClosesTheFile) {
    // Every write to /dev/full fails with ENOSPC.
    int raw = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(raw, 0) << "/dev/full is needed";
    int error = 0;
    // The descriptor is passed in as a temporary TMvFd, and the closed check below shows it is
    // closed even though the write failed.
    EXPECT_FALSE(WriteSyncAndClose(TMvFd(raw), "some bytes", error));
    EXPECT_EQ(error, ENOSPC);
    EXPECT_FALSE(IsOpenDescriptor(raw));
}

} // namespace
} // namespace mv
