// DNS messages from the wire: every reader (a DNS-over-QUIC stream's
// framing too), and the replies built for a query that reads.

#include "internal/fuzz/fuzz.h"
#include "internal/proxycore/dns/message.h"

using namespace ostrel;
using namespace ostrel::proxycore;

// Checks properties, not just that reading ends: an accepted frame has to round-trip, and a reply
// has to carry the question of its query.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const dns::Wire msg(data, size);
  if (auto m = dns::Unframe(msg); m) {
    fuzz::Check(m->size() + 2 == size && dns::Frame(*m) == dns::Bytes(msg.begin(), msg.end()),
                "a stream's message frames back to the stream");
  }
  (void)dns::AnswerAddresses(msg);
  (void)dns::AnswerCount(msg);
  (void)dns::MinTTL(msg);
  (void)dns::Describe(msg);
  // The fuzzer's input is const, and the TTL editors write in place.
  dns::Bytes copy(msg.begin(), msg.end());
  dns::RewriteTTL(copy, 60);
  dns::AgeTTL(copy, 10, 1);
  auto q = dns::ParseQuestion(msg);
  // What follows holds only for a query whose question reads.
  if (!q) return 0;
  fuzz::Check(q->end <= size, "the question ends inside the message");
  const dns::Bytes reply = dns::Reply(msg, dns::kNXDomain);
  auto rq = dns::ParseQuestion(reply);
  // Offsets are not compared, because the reply writes a compressed name out in full.
  fuzz::Check(rq.has_value() && rq->name == q->name && rq->type == q->type, "a reply carries the question");
  (void)dns::AddressReply(msg, {netaddr::Addr::V4({10, 0, 0, 1})}, 60);
  (void)dns::Frame(msg);
  return 0;
}
