// The server-sent parts of the protocol on any bytes: a TCP answer, a UDP
// message, the rate header. What parses encodes again to bytes that parse
// to the same fields.

#include "internal/fuzz/fuzz.h"
#include "internal/proxycore/hysteria2/protocol.h"

using namespace ostrel;
namespace hy2 = ostrel::proxycore::hysteria2;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  // A value may come in more bytes than it needs, never fewer.
  if (auto v = hy2::ReadVarint(in)) fuzz::Check(v->second <= size && v->second >= hy2::VarintSize(v->first), "varint size");

  if (auto r = hy2::ParseTcpResponse(in); r && *r) {
    fuzz::Check((*r)->size <= size, "the answer lies within the input");
    auto again = hy2::ParseTcpResponse(hy2::EncodeTcpResponse((*r)->ok, (*r)->message, ""));
    fuzz::Check(again && *again && (*again)->ok == (*r)->ok && (*again)->message == (*r)->message, "answer round trip");
  }

  if (auto m = hy2::ParseUdpMessage(in)) {
    auto again = hy2::ParseUdpMessage(hy2::EncodeUdpMessage(*m));
    fuzz::Check(again.has_value(), "an encoded message parses");
    fuzz::Check(again->session == m->session && again->packet == m->packet && again->fragment == m->fragment &&
                    again->count == m->count && again->address == m->address && again->payload == m->payload,
                "message round trip");
  }

  (void)hy2::ParseServerRx(fuzz::Text(data, size));

  hy2::Salamander s("fuzz");
  hy2::Bytes d(data, data + size);
  (void)s.Open(d);
  return 0;
}
