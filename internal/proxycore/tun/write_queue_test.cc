#include "internal/proxycore/tun/write_queue.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::proxycore::tun {
namespace {

// A datagram socket pair stands in for the device: one write, one packet.
struct Pair {
  int fd[2] = {-1, -1};
  Pair() {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fd), 0);
    // A packet that never comes fails the read instead of hanging the test.
    timeval limit{5, 0};
    ::setsockopt(fd[1], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~Pair() {
    ::close(fd[0]);
    ::close(fd[1]);
  }
  std::string Read() {
    char buf[256];
    ssize_t n = ::read(fd[1], buf, sizeof buf);
    return n < 0 ? std::string("error") : std::string(buf, static_cast<std::size_t>(n));
  }
};

void Queue(WriteQueue& q, const std::string& text) {
  auto buf = q.Next();
  std::memcpy(buf.data(), text.data(), text.size());
  q.Commit(text.size());
}

// More packets than buffers, so that the producer waits for the writer
// and buffers are reused.
TEST(WriteQueueTest, WritesEveryPacketWholeAndInOrder) {
  Pair pair;
  constexpr int kPackets = 2000;
  auto text = [](int i) { return "packet " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 50), 'x'); };
  std::vector<std::string> got;
  std::thread reader([&] {
    for (int i = 0; i < kPackets && (got.empty() || got.back() != "error"); ++i) got.push_back(pair.Read());
  });
  {
    WriteQueue q(pair.fd[0], 64, 2);
    for (int i = 0; i < kPackets; ++i) Queue(q, text(i));
  }  // the destructor writes what is left
  reader.join();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kPackets));
  for (int i = 0; i < kPackets; ++i) ASSERT_EQ(got[static_cast<std::size_t>(i)], text(i)) << i;
}

TEST(WriteQueueTest, DrainReturnsOnceQueuedPacketsAreWritten) {
  Pair pair;
  WriteQueue q(pair.fd[0], 64, 4);
  Queue(q, "first");
  Queue(q, "second");
  q.Drain();
  // Written another way after the drain, it comes last.
  ASSERT_EQ(::write(pair.fd[0], "third", 5), 5);
  EXPECT_EQ(pair.Read(), "first");
  EXPECT_EQ(pair.Read(), "second");
  EXPECT_EQ(pair.Read(), "third");
}

TEST(WriteQueueTest, NextKeepsItsBufferUntilCommit) {
  Pair pair;
  WriteQueue q(pair.fd[0], 64, 2);
  auto a = q.Next();
  EXPECT_EQ(q.Next().data(), a.data()) << "nothing committed: the same buffer";
  EXPECT_EQ(a.size(), 64u);
  Queue(q, "one");
  EXPECT_NE(q.Next().data(), a.data());
}

}  // namespace
}  // namespace ostrel::proxycore::tun
