#include "platform/testing/LoopbackPort.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace platform::testing {
namespace {

TEST(UnusedLoopbackPort, RefusesConnections) {
    const int port = unusedLoopbackPort();
    ASSERT_GT(port, 0);
    ASSERT_LT(port, 65'536);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const int result = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    const int error = errno;
    ::close(fd);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, ECONNREFUSED);
}

// Tests run side by side, each with servers on ports the system hands out: none of them may be
// given the port a test counts on finding nobody at.
TEST(UnusedLoopbackPort, NoOtherSocketCanTakeIt) {
    const int port = unusedLoopbackPort();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const int on = 1;
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const int result = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    const int error = errno;
    ::close(fd);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, EADDRINUSE);
}

} // namespace
} // namespace platform::testing
