/*
 * Collects at least `n` unread bytes in one contiguous run, reading only when the buffer holds too
 * few.
 */
#include "internal/proxycore/wire/read_buffer.h"

#include <cstring>

namespace ostrel::proxycore::wire {

Awaitable<ErrorCode> ReadBuffer::Fill(adapter::Stream& inner, std::size_t n) {
  if (end - pos >= n) co_return ErrorCode{};
  if (pos > 0) {
    std::memmove(buf.data(), buf.data() + pos, end - pos);
    end -= pos;
    pos = 0;
  }
  // From here pos is 0, so `end` alone counts the bytes held, and a size of at least `n` leaves
  // room for each read.
  if (buf.size() < n) buf.resize(n);
  while (end < n) {
    std::size_t room = buf.size() - end;
    adapter::IoResult r = co_await inner.ReadSome(asio::buffer(buf.data() + end, room));
    if (r.ec) {
      // After any earlier byte, a close is passed on as the plain stream error.
      if ((r.ec == asio::error::eof || r.ec == asio::error::connection_reset) && !got_any && end == 0) {
        co_return MakeError(Errc::kClosedBeforeAnswer);
      }
      co_return r.ec;
    }
    got_any = true;
    end += r.n;
    if (std::size_t next = sizer.Next(buf.size(), r.n, room, n); next != buf.size()) {
      buf.resize(next);
      if (next < buf.capacity()) buf.shrink_to_fit();
    }
  }
  co_return ErrorCode{};
}

}  // namespace ostrel::proxycore::wire
