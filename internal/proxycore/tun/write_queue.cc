#include "internal/proxycore/tun/write_queue.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <bit>
#include <climits>
#include <ctime>

namespace ostrel::proxycore::tun {
namespace {

// queued_ counts in the low bits; the top one tells the writer to stop, so
// that setting it wakes a writer waiting on the count.
constexpr std::uint32_t kStop = 1u << 31;
constexpr std::uint32_t kCount = kStop - 1;

// One thread waits on each counter. It says so in `sleeping` before it
// looks at the counter again, and a thread that changes the counter looks
// at `sleeping` after: with both in one order (seq_cst) no wake is missed.
// The wait still ends after 2 ms, since its caller looks again anyway.
void WaitWhile(const std::atomic<std::uint32_t>& word, std::uint32_t old, std::atomic<bool>& sleeping) {
  sleeping.store(true);
  if (word.load() == old) {
    timespec limit{0, 2'000'000};
    ::syscall(SYS_futex, reinterpret_cast<const std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, old, &limit, nullptr, 0);
  }
  sleeping.store(false, std::memory_order_relaxed);
}

void Wake(std::atomic<std::uint32_t>& word, const std::atomic<bool>& sleeping) {
  if (sleeping.load()) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
  }
}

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
  queued_.fetch_or(kStop);
  Wake(queued_, writer_sleeping_);
  thread_.join();
}

std::span<std::uint8_t> WriteQueue::Next() {
  const std::uint32_t q = queued_.load(std::memory_order_relaxed) & kCount;
  for (;;) {
    const std::uint32_t w = written_.load(std::memory_order_acquire);
    if (((q - w) & kCount) < count_) break;
    WaitWhile(written_, w, producer_sleeping_);
  }
  return {data_.get() + (q & (count_ - 1)) * size_, size_};
}

void WriteQueue::Commit(std::size_t n) {
  const std::uint32_t q = queued_.load(std::memory_order_relaxed) & kCount;
  length_[q & (count_ - 1)] = n;
  queued_.store((q + 1) & kCount);
  Wake(queued_, writer_sleeping_);
}

void WriteQueue::Drain() {
  const std::uint32_t q = queued_.load(std::memory_order_relaxed) & kCount;
  for (;;) {
    const std::uint32_t w = written_.load(std::memory_order_acquire);
    if (w == q) return;
    WaitWhile(written_, w, producer_sleeping_);
  }
}

void WriteQueue::Run() {
  std::uint32_t w = 0;
  for (;;) {
    const std::uint32_t q = queued_.load(std::memory_order_acquire);
    if ((q & kCount) == w) {
      if (q & kStop) return;
      WaitWhile(queued_, q, writer_sleeping_);
      continue;
    }
    for (; w != (q & kCount); w = (w + 1) & kCount) {
      const std::size_t i = w & (count_ - 1);
      // A full device queue drops the packet, as the kernel would.
      (void)!::write(fd_, data_.get() + i * size_, length_[i]);
      written_.store((w + 1) & kCount);
      Wake(written_, producer_sleeping_);
    }
  }
}

}  // namespace ostrel::proxycore::tun
