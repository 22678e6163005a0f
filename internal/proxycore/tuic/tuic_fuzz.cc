// A Packet command from the server on any bytes: what parses encodes again
// to bytes that parse to the same fields.

#include "internal/fuzz/fuzz.h"
#include "internal/proxycore/tuic/tuic.h"

using namespace ostrel;
namespace tuic = ostrel::proxycore::tuic;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  if (auto p = tuic::ParsePacket(in)) {
    auto again = tuic::ParsePacket(tuic::EncodePacket(*p));
    fuzz::Check(again.has_value(), "an encoded packet parses");
    fuzz::Check(again->assoc == p->assoc && again->packet == p->packet && again->total == p->total &&
                    again->index == p->index && again->address.has_value() == p->address.has_value() &&
                    again->payload == p->payload,
                "packet round trip");
  }
  if (auto a = tuic::ParseAddress(in)) fuzz::Check(a->second <= size, "the address lies within the input");
  return 0;
}
