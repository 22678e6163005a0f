// The server-sent parts of the protocol on any bytes: the server hello, a
// stream response, a UDP message, an xplus datagram. What parses encodes
// again to bytes that parse to the same fields.

#include "internal/fuzz/fuzz.h"
#include "internal/proxycore/hysteria/protocol.h"

using namespace ostrel;
namespace hy = ostrel::proxycore::hysteria;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);

  if (auto h = hy::ParseServerHello(in); h && *h) {
    fuzz::Check((*h)->size <= size, "the hello lies within the input");
    const auto& v = (*h)->value;
    auto again = hy::ParseServerHello(hy::EncodeServerHello(v));
    fuzz::Check(again && *again && (*again)->value.ok == v.ok && (*again)->value.send_rate == v.send_rate &&
                    (*again)->value.receive_rate == v.receive_rate && (*again)->value.message == v.message,
                "hello round trip");
  }

  if (auto r = hy::ParseResponse(in); r && *r) {
    fuzz::Check((*r)->size <= size, "the response lies within the input");
    const auto& v = (*r)->value;
    auto again = hy::ParseResponse(hy::EncodeResponse(v));
    fuzz::Check(again && *again && (*again)->value.ok == v.ok && (*again)->value.session == v.session &&
                    (*again)->value.message == v.message,
                "response round trip");
  }

  if (auto m = hy::ParseUdpMessage(in)) {
    fuzz::Check(hy::EncodeUdpMessage(*m) == hy::Bytes(data, data + size), "a message encodes to its own bytes");
  }

  hy::XPlus x("fuzz");
  hy::Bytes d(data, data + size);
  (void)x.Open(d);
  return 0;
}
