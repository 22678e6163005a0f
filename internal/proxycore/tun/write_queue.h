#ifndef OSTREL_INTERNAL_PROXYCORE_TUN_WRITE_QUEUE_H_
#define OSTREL_INTERNAL_PROXYCORE_TUN_WRITE_QUEUE_H_

// Packets on their way into a device descriptor, written by a thread of
// the queue's own in the order they were queued. A write into a TUN device
// copies the packet into the kernel and runs the receiving socket's TCP;
// on this thread that work goes on beside the packet loop's next reads.
//
// One producer: the thread that reads packets into Next() and queues them
// with Commit() (and Drain()) is always the same one. The buffers are the
// queue's: a packet is read straight into the one it leaves from.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <thread>

namespace ostrel::proxycore::tun {

class WriteQueue {
 public:
  // `fd` stays the caller's; every buffer holds `buffer_size` bytes.
  WriteQueue(int fd, std::size_t buffer_size, std::size_t buffers = kBuffers);
  // Writes what is queued, then stops.
  ~WriteQueue();
  WriteQueue(const WriteQueue&) = delete;
  WriteQueue& operator=(const WriteQueue&) = delete;

  // The buffer the next packet goes into; waits while every buffer is
  // queued. The same buffer until Commit.
  std::span<std::uint8_t> Next();
  // Queues the first `n` bytes of Next()'s buffer as one packet.
  void Commit(std::size_t n);
  // Waits until every queued packet is written, so that one written
  // another way comes after them.
  void Drain();

  static constexpr std::size_t kBuffers = 16;

 private:
  void Run();

  const int fd_;
  const std::size_t size_, count_;
  std::unique_ptr<std::uint8_t[]> data_;
  std::unique_ptr<std::size_t[]> length_;
  // Packets queued and packets written so far; buffer = count % count_.
  std::atomic<std::uint32_t> queued_{0}, written_{0};
  // Whether the writer waits on queued_, the producer on written_.
  std::atomic<bool> writer_sleeping_{false}, producer_sleeping_{false};
  std::thread thread_;
};

}  // namespace ostrel::proxycore::tun

#endif  // OSTREL_INTERNAL_PROXYCORE_TUN_WRITE_QUEUE_H_
