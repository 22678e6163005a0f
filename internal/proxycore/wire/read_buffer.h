#ifndef OSTREL_INTERNAL_PROXYCORE_WIRE_READ_BUFFER_H_
#define OSTREL_INTERNAL_PROXYCORE_WIRE_READ_BUFFER_H_

// The receive side of a framed protocol: bytes read from the server and not
// used yet, buf[pos, end).

#include <cstddef>

#include "internal/proxycore/adapter/stream.h"
#include "internal/proxycore/wire/wire.h"

namespace ostrel::proxycore::wire {

struct ReadBuffer {
  ReadBuffer(std::size_t min, std::size_t max) : buf(min), sizer(min, max) {}

  // At least `n` bytes from pos, read from `inner` as needed (the bytes
  // move to the front first). The buffer grows while network reads fill it
  // and shrinks after short ones, never below `n`. A server that closes
  // before its first byte fails with kClosedBeforeAnswer.
  Awaitable<ErrorCode> Fill(adapter::Stream& inner, std::size_t n);

  Bytes buf;
  std::size_t pos = 0, end = 0;
  bool got_any = false;  // a byte ever arrived

 private:
  adapter::ReadSizer sizer;
};

}  // namespace ostrel::proxycore::wire

#endif  // OSTREL_INTERNAL_PROXYCORE_WIRE_READ_BUFFER_H_
