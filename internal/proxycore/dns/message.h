#ifndef OSTREL_INTERNAL_PROXYCORE_DNS_MESSAGE_H_
#define OSTREL_INTERNAL_PROXYCORE_DNS_MESSAGE_H_

// DNS messages in wire form. The hot paths (the question of a query,
// answer addresses, TTLs) walk the wire bytes directly; building queries,
// reading record texts and describing answers go through ldns.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/failure/error.h"
#include "internal/netaddr/addr.h"

namespace ostrel::proxycore::dns {

using Bytes = std::vector<std::uint8_t>;
using Wire = std::span<const std::uint8_t>;

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeCNAME = 5;
inline constexpr std::uint16_t kTypeSOA = 6;
inline constexpr std::uint16_t kTypeAAAA = 28;
inline constexpr std::uint16_t kTypeOPT = 41;
inline constexpr std::uint16_t kTypeHTTPS = 65;
inline constexpr std::uint16_t kClassIN = 1;

inline constexpr std::uint8_t kNoError = 0;
inline constexpr std::uint8_t kFormErr = 1;
inline constexpr std::uint8_t kServFail = 2;
inline constexpr std::uint8_t kNXDomain = 3;
inline constexpr std::uint8_t kNotImp = 4;
inline constexpr std::uint8_t kRefused = 5;

inline constexpr std::size_t kHeaderSize = 12;

// The first question of a message.
struct Question {
  std::string name;  // lower case, without the trailing "." ("" for the root)
  std::uint16_t type = 0;
  std::uint16_t klass = 0;
  std::size_t end = 0;  // offset just past the question in the message
};

// Fails with "dns: malformed message" (code "protocol") when the header or
// the first question does not read.
failure::Result<Question> ParseQuestion(Wire msg);

inline std::uint16_t ID(Wire msg) {
  return msg.size() < 2 ? 0 : static_cast<std::uint16_t>((msg[0] << 8) | msg[1]);
}
inline void SetID(std::span<std::uint8_t> msg, std::uint16_t id) {
  if (msg.size() < 2) return;
  msg[0] = static_cast<std::uint8_t>(id >> 8);
  msg[1] = static_cast<std::uint8_t>(id);
}
inline bool IsResponse(Wire msg) { return msg.size() > 2 && (msg[2] & 0x80) != 0; }
inline bool Truncated(Wire msg) { return msg.size() > 2 && (msg[2] & 0x02) != 0; }
inline std::uint8_t Rcode(Wire msg) { return msg.size() > 3 ? (msg[3] & 0x0f) : 0; }

// A random message ID.
std::uint16_t RandomID();

// The A and AAAA addresses of the answer section, in order.
std::vector<netaddr::Addr> AnswerAddresses(Wire msg);
// The number of answer records.
std::size_t AnswerCount(Wire msg);
// The data and TTL of every answer record of `type`, in order; empty when
// the message does not read.
struct AnswerData {
  std::uint32_t ttl = 0;
  Wire data;  // a view into the message
};
std::vector<AnswerData> AnswerRecords(Wire msg, std::uint16_t type);

// The time a reply may be kept: the least TTL of its answer and authority
// records (for an SOA the lesser of its TTL and its minimum field); nullopt
// when it has no such record or does not read.
std::optional<std::uint32_t> MinTTL(Wire msg);
// Sets every record's TTL (OPT records aside).
void RewriteTTL(std::span<std::uint8_t> msg, std::uint32_t ttl);
// Lowers every record's TTL by `elapsed`, to no less than `floor`.
void AgeTTL(std::span<std::uint8_t> msg, std::uint32_t elapsed, std::uint32_t floor);

// A query for `name` ("example.com" or "example.com.") and `type`, class
// IN, recursion desired, with an EDNS0 record offering 1232-byte replies.
failure::Result<Bytes> BuildQuery(std::string_view name, std::uint16_t type, std::uint16_t id);

// A reply to `query` without records: its ID, question and RD flag, QR
// and RA set, the given code.
Bytes Reply(Wire query, std::uint8_t rcode);

// A reply to `query` holding one record per address (A or AAAA, owner the
// question's name).
Bytes AddressReply(Wire query, const std::vector<netaddr::Addr>& addrs, std::uint32_t ttl);

// One record of a zone text, pre-encoded. An owner starting with "*." is a
// wildcard: answers give the question's name instead.
struct Record {
  Bytes owner;  // name in wire form
  bool wildcard = false;
  Bytes rest;   // type, class, TTL, data length, data
};
// Reads "host.lan. 60 IN A 10.0.0.2" (ldns's reading of zone text).
failure::Result<Record> ParseRecord(std::string_view text);

// A reply to `query` with the given records and code.
Bytes RecordReply(Wire query, std::uint8_t rcode, const std::vector<Record>& answer,
                  const std::vector<Record>& authority, const std::vector<Record>& additional);

// The code's name as ldns spells it ("NOERROR", "NXDOMAIN", "SERVFAIL");
// "" for a code it does not name.
std::string RcodeName(std::uint8_t rcode);
// "NOERROR", "NXDOMAIN", ... to the code; nullopt for others.
std::optional<std::uint8_t> RcodeByName(std::string_view name);
// Record-type names ("A", "AAAA", "HTTPS", "TYPE65") to numbers and back.
std::optional<std::uint16_t> TypeByName(std::string_view name);
std::string TypeName(std::uint16_t type);

// A reply in readable form: its code and answer records.
struct AnswerRecord {
  std::string name;  // owner name without the trailing "."
  std::string type;  // "A", "CNAME", ...
  std::uint32_t ttl = 0;
  std::string data;  // the record's data in presentation form ("10.0.0.1", "10 mx.example.com.")
};
struct Description {
  std::uint8_t rcode = 0;
  std::string rcode_name;
  std::vector<AnswerRecord> answers;
};
failure::Result<Description> Describe(Wire msg);

// DNS over TCP: each message behind its length as two bytes.
Bytes Frame(Wire msg);
// The one framed message a DNS-over-QUIC stream carries, from all of the
// stream's bytes: fails when the stream ends inside it or goes on after it.
failure::Result<Bytes> Unframe(Wire stream);

}  // namespace ostrel::proxycore::dns

#endif  // OSTREL_INTERNAL_PROXYCORE_DNS_MESSAGE_H_
