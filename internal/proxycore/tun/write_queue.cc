#include "internal/proxycore/tun/write_queue.h"

#include <unistd.h>

#include <bit>

namespace ostrel::proxycore::tun {
namespace {

// queued_ counts in the low bits; the top one tells the writer to stop, so
// that setting it wakes a writer waiting on the count.
constexpr std::uint32_t kStop = 1u << 31;
constexpr std::uint32_t kCount = kStop - 1;

}  // namespace

WriteQueue::WriteQueue(int fd, std::size_t buffer_size, std::size_t buffers)
    : fd_(fd),
      size_(buffer_size),
      // A power of two, so that the buffer of a count stays the same when
      // the count wraps.
      count_(std::bit_ceil(buffers < 2 ? std::size_t{2} : buffers)),
      // Not zeroed: the pages of buffers never used stay untouched.
      data_(std::make_unique_for_overwrite<std::uint8_t[]>(size_ * count_)),
      length_(std::make_unique<std::size_t[]>(count_)),
      thread_([this] { Run(); }) {}

WriteQueue::~WriteQueue() {
  queued_.fetch_or(kStop, std::memory_order_release);
  queued_.notify_one();
  thread_.join();
}

std::span<std::uint8_t> WriteQueue::Next() {
  const std::uint32_t q = queued_.load(std::memory_order_relaxed) & kCount;
  for (;;) {
    const std::uint32_t w = written_.load(std::memory_order_acquire);
    if (((q - w) & kCount) < count_) break;
    written_.wait(w, std::memory_order_acquire);
  }
  return {data_.get() + (q & (count_ - 1)) * size_, size_};
}

void WriteQueue::Commit(std::size_t n) {
  const std::uint32_t q = queued_.load(std::memory_order_relaxed) & kCount;
  length_[q & (count_ - 1)] = n;
  queued_.store((q + 1) & kCount, std::memory_order_release);
  queued_.notify_one();
}

void WriteQueue::Drain() {
  const std::uint32_t q = queued_.load(std::memory_order_relaxed) & kCount;
  for (;;) {
    const std::uint32_t w = written_.load(std::memory_order_acquire);
    if (w == q) return;
    written_.wait(w, std::memory_order_acquire);
  }
}

void WriteQueue::Run() {
  std::uint32_t w = 0;
  for (;;) {
    const std::uint32_t q = queued_.load(std::memory_order_acquire);
    if ((q & kCount) == w) {
      if (q & kStop) return;
      queued_.wait(q, std::memory_order_acquire);
      continue;
    }
    for (; w != (q & kCount); w = (w + 1) & kCount) {
      const std::size_t i = w & (count_ - 1);
      // A full device queue drops the packet, as the kernel would.
      (void)!::write(fd_, data_.get() + i * size_, length_[i]);
      written_.store((w + 1) & kCount, std::memory_order_release);
      written_.notify_one();
    }
  }
}

}  // namespace ostrel::proxycore::tun
