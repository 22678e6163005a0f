#ifndef OSTREL_INTERNAL_PROXYCORE_WIRE_HEADER_STREAM_H_
#define OSTREL_INTERNAL_PROXYCORE_WIRE_HEADER_STREAM_H_

// A stream for protocols that only put a header in front of the bytes
// (VLESS, Trojan): the request header goes out with the first write (or
// alone before the first read), an optional response header is read before
// the first read returns, and everything else passes unchanged.

#include <functional>

#include "internal/proxycore/adapter/stream.h"
#include "internal/proxycore/wire/wire.h"

namespace ostrel::proxycore::wire {

// Reads and checks the server's response header from `inner`.
using ResponseReader = std::function<Awaitable<ErrorCode>(adapter::Stream& inner)>;

adapter::StreamPtr NewHeaderStream(adapter::StreamPtr inner, Bytes request, ResponseReader read_response = {});

}  // namespace ostrel::proxycore::wire

#endif  // OSTREL_INTERNAL_PROXYCORE_WIRE_HEADER_STREAM_H_
