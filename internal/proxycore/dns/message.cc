/*
 * Reads, edits and builds DNS messages as raw bytes. Readers of addresses, TTLs and record data
 * run as callbacks on one bounds-checked walk over the records, which also tells them whether the
 * whole message was readable. Replies start from a shared head that writes the final record counts
 * and puts the question at offset 12; the caller then appends just as many records, in section
 * order. ldns handles queries, zone text, names of types and codes, and readable descriptions, and
 * the memory it allocates is released here. No state is kept between calls.
 */
#include "internal/proxycore/dns/message.h"

// stdbool.h first: without it ldns defines true and false as macros.
#include <stdbool.h>

#include <ldns/ldns.h>
#include <stdlib.h>

#include <cstring>
#include <memory>

namespace ostrel::proxycore::dns {

namespace {

// Needed by Describe alone, to count these records before ldns sees the message.
constexpr std::uint16_t kTypeTSIG = 250;

// Network byte order: the bytes 01 2C read as 300. There is no bounds check, so the caller must
// know that at + 1 lies inside the message; the same goes for Get32 with at + 3.
std::uint16_t Get16(Wire m, std::size_t at) { return static_cast<std::uint16_t>((m[at] << 8) | m[at + 1]); }
std::uint32_t Get32(Wire m, std::size_t at) {
  return (std::uint32_t{m[at]} << 24) | (std::uint32_t{m[at + 1]} << 16) | (std::uint32_t{m[at + 2]} << 8) |
         std::uint32_t{m[at + 3]};
}
void Put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void Put32(Bytes& out, std::uint32_t v) {
  // From the highest byte down, so 300 is written as 00 00 01 2C.
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (i * 8)));
}
// Overwrites in place and never changes the size, so the TTL editors can call it in the middle of
// a record walk without moving later records.
void Set32(std::span<std::uint8_t> m, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) m[at + i] = static_cast<std::uint8_t>(v >> ((3 - i) * 8));
}

// Offset just past the name at `pos`, or nullopt.
std::optional<std::size_t> SkipName(Wire m, std::size_t pos) {
  // A name of at most 255 bytes holds up to 127 labels, so 128 rounds cover those and the closing
  // zero byte.
  for (int labels = 0; labels < 128; ++labels) {
    if (pos >= m.size()) return std::nullopt;
    std::uint8_t len = m[pos];
    if ((len & 0xC0) == 0xC0) {
      if (pos + 1 >= m.size()) return std::nullopt;
      // A pointer ends the name where it stands. Its target is not followed, since just the
      // position after the two pointer bytes is wanted.
      return pos + 2;
    }
    // What remains with a high bit set (0x40 or 0x80 alone) is neither a label length nor a
    // pointer.
    if ((len & 0xC0) != 0) return std::nullopt;
    if (len == 0) return pos + 1;
    pos += 1 + len;
  }
  return std::nullopt;
}

// The positions are offsets into the message, not copies, so callbacks can read the data or
// overwrite the TTL where it lies.
struct RR {
  int section;  // 0 answer, 1 authority, 2 additional
  std::uint16_t type;
  std::size_t ttl_at;
  std::size_t rdata_at;
  std::uint16_t rdlen;
};

// Calls `f(rr)` for every record; false when the message does not read.
template <class F>
bool ForEachRR(Wire m, F f) {
  // Guards the count reads below, which use bytes 4 to 11 of the header.
  if (m.size() < kHeaderSize) return false;
  std::size_t qd = Get16(m, 4);
  std::size_t counts[3] = {Get16(m, 6), Get16(m, 8), Get16(m, 10)};
  std::size_t pos = kHeaderSize;
  for (std::size_t i = 0; i < qd; ++i) {
    auto end = SkipName(m, pos);
    // The 4 bytes are the question's type and class.
    if (!end || *end + 4 > m.size()) return false;
    pos = *end + 4;
  }
  for (int s = 0; s < 3; ++s) {
    for (std::size_t i = 0; i < counts[s]; ++i) {
      auto end = SkipName(m, pos);
      // Ten fixed bytes follow the owner name: type (2), class (2), TTL (4) and data length (2).
      // That puts the TTL at *end + 4, the length at *end + 8 and the data at *end + 10.
      if (!end || *end + 10 > m.size()) return false;
      RR rr{s, Get16(m, *end), *end + 4, *end + 10, Get16(m, *end + 8)};
      // Checked before the callback runs, so `f` may read all rdlen bytes. Records ahead of a
      // broken one have already been passed to `f` when this returns false; callers that need all
      // or nothing must look at the result.
      if (rr.rdata_at + rr.rdlen > m.size()) return false;
      f(rr);
      pos = rr.rdata_at + rr.rdlen;
    }
  }
  return true;
}

// Deleters for unique_ptr, so that the early error returns release what ldns allocated.
struct LdnsPkt {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
struct LdnsRR {
  void operator()(ldns_rr* r) const { ldns_rr_free(r); }
};

// Takes ownership of a string ldns allocated with malloc: copies it and frees the original. Null
// becomes "".
std::string TakeString(char* s) {
  if (s == nullptr) return {};
  std::string out(s);
  free(s);
  return out;
}

// The first question of `query` (read by ParseQuestion, ending at `end`)
// as asked, letter case kept, with its name written out: a compression
// pointer copied verbatim would point into bytes the reply does not have.
void AppendQuestion(Bytes& out, Wire query, std::size_t end) {
  std::size_t pos = kHeaderSize;
  for (int jumps = 0; pos < query.size();) {
    const std::uint8_t len = query[pos];
    if ((len & 0xC0) == 0xC0) {
      // The same limit of 16 jumps as in ParseQuestion, so a name accepted there is written out in
      // full here.
      if (pos + 1 >= query.size() || ++jumps > 16) break;
      pos = ((len & 0x3F) << 8) | query[pos + 1];
      continue;
    }
    if (len == 0 || pos + 1 + len > query.size()) break;
    // Copies the length byte together with the label, so the output stays in wire form.
    out.insert(out.end(), query.begin() + static_cast<std::ptrdiff_t>(pos),
               query.begin() + static_cast<std::ptrdiff_t>(pos + 1 + len));
    pos += 1 + len;
  }
  // Closes the name with the root label, which the loop leaves out.
  out.push_back(0);
  // Type and class.
  out.insert(out.end(), query.begin() + static_cast<std::ptrdiff_t>(end - 4),
             query.begin() + static_cast<std::ptrdiff_t>(end));
}

// Header and question of a reply to `query`.
Bytes ReplyHead(Wire query, std::uint8_t rcode, std::uint16_t an, std::uint16_t ns, std::uint16_t ar) {
  Bytes out;
  auto q = ParseQuestion(query);
  // Room for the question and a few records. This is a hint and not a limit, as a name written out
  // from a pointer can be longer than it was in the query.
  out.reserve(q ? q->end + 64 : kHeaderSize);
  std::uint8_t flags1 = query.size() > 2 ? query[2] : 0;
  Put16(out, ID(query));
  // QR, opcode and RD of the query; RA; the code.
  out.push_back(static_cast<std::uint8_t>(0x80 | (flags1 & 0x78) | (flags1 & 0x01)));
  // RA together with the low four bits of the code; the header has no room for more.
  out.push_back(static_cast<std::uint8_t>(0x80 | (rcode & 0x0f)));
  // A query whose question does not read gets a reply with a question count of 0. AddressReply and
  // RecordReply look at this field to learn whether offset 12 holds a name.
  Put16(out, q ? 1 : 0);
  Put16(out, an);
  Put16(out, ns);
  Put16(out, ar);
  if (q) AppendQuestion(out, query, q->end);
  return out;
}

}  // namespace

failure::Result<Question> ParseQuestion(Wire m) {
  auto bad = [] { return failure::Fail("dns: malformed message", failure::kProtocol); };
  if (m.size() < kHeaderSize || Get16(m, 4) == 0) return bad();
  Question q;
  std::size_t pos = kHeaderSize;
  std::size_t end = 0;
  // Bounds pointer chains: a pointer to itself is followed 16 times and refused at the next jump,
  // instead of looping forever.
  int jumps = 0;
  for (;;) {
    if (pos >= m.size()) return bad();
    std::uint8_t len = m[pos];
    if ((len & 0xC0) == 0xC0) {
      if (pos + 1 >= m.size() || ++jumps > 16) return bad();
      // Set at the first pointer only. The question goes on right after those two bytes, wherever
      // the rest of the name is stored. With a pointer at offset 12, end becomes 14 and type and
      // class are read from 14 to 17.
      if (end == 0) end = pos + 2;
      pos = ((len & 0x3F) << 8) | m[pos + 1];
      continue;
    }
    if ((len & 0xC0) != 0) return bad();
    if (len == 0) {
      if (end == 0) end = pos + 1;
      break;
    }
    if (pos + 1 + len > m.size()) return bad();
    if (!q.name.empty()) q.name.push_back('.');
    for (std::size_t i = 0; i < len; ++i) {
      char c = static_cast<char>(m[pos + 1 + i]);
      // Lowers ASCII letters so that names compare without regard to case; other bytes stay as
      // they are.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      q.name.push_back(c);
    }
    // Checked after each label, so pointers cannot make the name grow without bound.
    if (q.name.size() > 254) return bad();
    pos += 1 + len;
  }
  if (end + 4 > m.size()) return bad();
  q.type = Get16(m, end);
  q.klass = Get16(m, end + 2);
  q.end = end + 4;
  return q;
}

// The bound is exclusive, which gives 0 to 65535 with equal chance.
std::uint16_t RandomID() { return static_cast<std::uint16_t>(arc4random_uniform(65536)); }

std::vector<netaddr::Addr> AnswerAddresses(Wire m) {
  std::vector<netaddr::Addr> out;
  ForEachRR(m, [&](const RR& rr) {
    if (rr.section != 0) return;
    // The length is checked along with the type, as the lines below read a fixed 4 or 16 bytes.
    if (rr.type == kTypeA && rr.rdlen == 4) {
      out.push_back(netaddr::Addr::V4({m[rr.rdata_at], m[rr.rdata_at + 1], m[rr.rdata_at + 2], m[rr.rdata_at + 3]}));
    } else if (rr.type == kTypeAAAA && rr.rdlen == 16) {
      std::array<std::uint8_t, 16> b{};
      std::memcpy(b.data(), m.data() + rr.rdata_at, 16);
      out.push_back(netaddr::Addr::V6(b));
    }
  });
  return out;
}

std::vector<AnswerData> AnswerRecords(Wire m, std::uint16_t type) {
  std::vector<AnswerData> out;
  bool ok = ForEachRR(m, [&](const RR& rr) {
    // The data is a view, so the message must outlive the returned list.
    if (rr.section == 0 && rr.type == type) out.push_back({Get32(m, rr.ttl_at), m.subspan(rr.rdata_at, rr.rdlen)});
  });
  // Drops what was gathered before the walk failed, so a caller never takes part of an answer for
  // the whole.
  if (!ok) out.clear();
  return out;
}

std::size_t AnswerCount(Wire m) { return m.size() < kHeaderSize ? 0 : Get16(m, 6); }

std::optional<std::uint32_t> MinTTL(Wire m) {
  std::optional<std::uint32_t> min;
  bool ok = ForEachRR(m, [&](const RR& rr) {
    // An OPT record has no lifetime: EDNS keeps flags and an extended code in its TTL field.
    if (rr.section == 2 || rr.type == kTypeOPT) return;
    std::uint32_t ttl = Get32(m, rr.ttl_at);
    // An SOA in the authority section sets how long a negative answer may be kept. With a TTL of
    // 3600 and a minimum field of 300, the record counts as 300.
    if (rr.type == kTypeSOA && rr.section == 1) {
      // The minimum field is the last four bytes of the data.
      if (rr.rdlen >= 20) ttl = std::min(ttl, Get32(m, rr.rdata_at + rr.rdlen - 4));
    }
    min = min ? std::min(*min, ttl) : ttl;
  });
  if (!ok) return std::nullopt;
  return min;
}

void RewriteTTL(std::span<std::uint8_t> m, std::uint32_t ttl) {
  ForEachRR(m, [&](const RR& rr) {
    // Writing here would destroy the EDNS flags that an OPT record keeps in its TTL field.
    if (rr.type != kTypeOPT) Set32(m, rr.ttl_at, ttl);
  });
}

void AgeTTL(std::span<std::uint8_t> m, std::uint32_t elapsed, std::uint32_t floor) {
  ForEachRR(m, [&](const RR& rr) {
    if (rr.type == kTypeOPT) return;
    std::uint32_t ttl = Get32(m, rr.ttl_at);
    // Compared first because the subtraction is unsigned and would wrap. A TTL of 60 after 100
    // seconds gives 0, which a floor of 1 then lifts to 1.
    std::uint32_t aged = ttl > elapsed ? ttl - elapsed : 0;
    Set32(m, rr.ttl_at, std::max(aged, floor));
  });
}

failure::Result<Bytes> BuildQuery(std::string_view name, std::uint16_t type, std::uint16_t id) {
  std::string n(name);
  // Makes the name absolute, so "a.test" and "a.test." build the same query and "" asks for the
  // root.
  if (n.empty() || n.back() != '.') n.push_back('.');
  ldns_rdf* dname = ldns_dname_new_frm_str(n.c_str());
  if (dname == nullptr) return failure::Fail("dns: bad name \"" + std::string(name) + "\"", failure::kInvalid);
  // The packet keeps dname itself and not a copy, so freeing the packet frees the name too.
  std::unique_ptr<ldns_pkt, LdnsPkt> pkt(
      ldns_pkt_query_new(dname, static_cast<ldns_rr_type>(type), LDNS_RR_CLASS_IN, LDNS_RD));
  if (!pkt) return failure::Fail("dns: cannot build a query", failure::kInvalid);
  ldns_pkt_set_id(pkt.get(), id);
  ldns_pkt_set_edns_udp_size(pkt.get(), 1232);
  std::uint8_t* wire = nullptr;
  std::size_t size = 0;
  if (ldns_pkt2wire(&wire, pkt.get(), &size) != LDNS_STATUS_OK) {
    return failure::Fail("dns: cannot build a query", failure::kInvalid);
  }
  Bytes out(wire, wire + size);
  free(wire);
  return out;
}

Bytes Reply(Wire query, std::uint8_t rcode) { return ReplyHead(query, rcode, 0, 0, 0); }

Bytes AddressReply(Wire query, const std::vector<netaddr::Addr>& addrs, std::uint32_t ttl) {
  Bytes out = ReplyHead(query, kNoError, static_cast<std::uint16_t>(addrs.size()), 0, 0);
  // Without a question there is no name at offset 12 for the records to point to, so the reply
  // becomes a bare FORMERR.
  if (Get16(out, 4) == 0) return Reply(query, kFormErr);
  for (const auto& a : addrs) {
    // The top two bits mark a pointer and the rest is its target: 0xC00C is 0xC000 + 12, the first
    // byte after the header.
    Put16(out, 0xC00C);  // the question's name
    // The type follows each address and not the question, so one reply can mix A and AAAA records.
    Put16(out, a.Is4() ? kTypeA : kTypeAAAA);
    Put16(out, kClassIN);
    Put32(out, ttl);
    Put16(out, static_cast<std::uint16_t>(a.Is4() ? 4 : 16));
    out.insert(out.end(), a.data(), a.data() + (a.Is4() ? 4 : 16));
  }
  return out;
}

failure::Result<Record> ParseRecord(std::string_view text) {
  std::string s(text);
  ldns_rr* raw = nullptr;
  // 3600 is the TTL for a text that gives none.
  ldns_status st = ldns_rr_new_frm_str(&raw, s.c_str(), 3600, nullptr, nullptr);
  std::unique_ptr<ldns_rr, LdnsRR> rr(raw);
  if (st != LDNS_STATUS_OK || !rr) {
    return failure::Fail("bad record \"" + s + "\": " + ldns_get_errorstr_by_id(st), failure::kInvalid);
  }
  std::uint8_t* wire = nullptr;
  std::size_t size = 0;
  if (ldns_rr2wire(&wire, rr.get(), LDNS_SECTION_ANSWER, &size) != LDNS_STATUS_OK) {
    return failure::Fail("bad record \"" + s + "\": cannot encode it", failure::kInvalid);
  }
  Bytes all(wire, wire + size);
  free(wire);
  // Splits the encoded record after its owner name, so that RecordReply can replace the owner and
  // append the rest unchanged.
  auto end = SkipName(all, 0);
  if (!end || *end + 10 > all.size()) return failure::Fail("bad record \"" + s + "\": cannot encode it", failure::kInvalid);
  Record r;
  r.owner.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(*end));
  r.rest.assign(all.begin() + static_cast<std::ptrdiff_t>(*end), all.end());
  // In wire form "*.svc.lan." starts with the length 1 and then '*', so a label such as "*a" does
  // not count.
  r.wildcard = r.owner.size() >= 2 && r.owner[0] == 1 && r.owner[1] == '*';
  return r;
}

Bytes RecordReply(Wire query, std::uint8_t rcode, const std::vector<Record>& answer,
                  const std::vector<Record>& authority, const std::vector<Record>& additional) {
  Bytes out = ReplyHead(query, rcode, static_cast<std::uint16_t>(answer.size()),
                        static_cast<std::uint16_t>(authority.size()), static_cast<std::uint16_t>(additional.size()));
  bool has_question = Get16(out, 4) != 0;
  for (const auto* list : {&answer, &authority, &additional}) {
    for (const auto& r : *list) {
      // A wildcard needs the question's name at offset 12. If the question did not read, its own
      // owner is written instead.
      if (r.wildcard && has_question) {
        Put16(out, 0xC00C);
      } else {
        out.insert(out.end(), r.owner.begin(), r.owner.end());
      }
      out.insert(out.end(), r.rest.begin(), r.rest.end());
    }
  }
  return out;
}

std::string RcodeName(std::uint8_t rcode) {
  ldns_lookup_table* t = ldns_lookup_by_id(ldns_rcodes, rcode);
  return t == nullptr || t->name == nullptr ? std::string() : std::string(t->name);
}

std::optional<std::uint8_t> RcodeByName(std::string_view name) {
  std::string upper(name);
  // The comparison with "NOTIMP" below is exact, so the letters are raised first and "notimp"
  // works too.
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (upper == "NOTIMP") return kNotImp;  // the standard's spelling beside ldns's NOTIMPL
  ldns_lookup_table* t = ldns_lookup_by_name(ldns_rcodes, upper.c_str());
  if (t == nullptr) return std::nullopt;
  return static_cast<std::uint8_t>(t->id);
}

std::optional<std::uint16_t> TypeByName(std::string_view name) {
  if (name.empty() || name.size() > 32) return std::nullopt;
  std::string upper(name);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  ldns_rr_type t = ldns_get_rr_type_by_name(upper.c_str());
  // ldns returns 0 for a name it does not know, so type number 0 cannot be looked up here.
  if (t == 0) return std::nullopt;
  return static_cast<std::uint16_t>(t);
}

// For a number without a name ldns writes the generic form, "TYPE" and the number.
std::string TypeName(std::uint16_t type) { return TakeString(ldns_rr_type2str(static_cast<ldns_rr_type>(type))); }

failure::Result<Description> Describe(Wire msg) {
  // libldns keeps one TSIG record per message and leaks the records it read
  // when it meets more (ldns_wire2pkt); a message carries at most one, so
  // one with more, or one whose records do not read, never reaches it. The
  // leak suppression in scripts/lsan.supp stays for paths this misses.
  std::size_t tsig = 0;
  if (!ForEachRR(msg, [&](const RR& rr) { tsig += rr.type == kTypeTSIG ? 1 : 0; }) || tsig > 1) {
    return failure::Fail("dns: malformed message", failure::kProtocol);
  }
  ldns_pkt* raw = nullptr;
  if (ldns_wire2pkt(&raw, msg.data(), msg.size()) != LDNS_STATUS_OK || raw == nullptr) {
    return failure::Fail("dns: malformed message", failure::kProtocol);
  }
  std::unique_ptr<ldns_pkt, LdnsPkt> pkt(raw);
  Description d;
  d.rcode = static_cast<std::uint8_t>(ldns_pkt_get_rcode(pkt.get()));
  d.rcode_name = RcodeName(d.rcode);
  ldns_rr_list* answers = ldns_pkt_answer(pkt.get());
  for (std::size_t i = 0; answers != nullptr && i < ldns_rr_list_rr_count(answers); ++i) {
    ldns_rr* rr = ldns_rr_list_rr(answers, i);
    AnswerRecord a;
    a.name = TakeString(ldns_rdf2str(ldns_rr_owner(rr)));
    // The size check keeps the root's name as "." instead of leaving it empty.
    if (a.name.size() > 1 && a.name.back() == '.') a.name.pop_back();
    a.type = TypeName(static_cast<std::uint16_t>(ldns_rr_get_type(rr)));
    a.ttl = ldns_rr_ttl(rr);
    // A record's data can have several fields: an MX record gives "10" and "mail.svc.lan.", joined
    // as "10 mail.svc.lan.".
    for (std::size_t k = 0; k < ldns_rr_rd_count(rr); ++k) {
      if (k > 0) a.data.push_back(' ');
      a.data += TakeString(ldns_rdf2str(ldns_rr_rdf(rr, k)));
    }
    while (!a.data.empty() && (a.data.back() == ' ' || a.data.back() == '\t')) a.data.pop_back();
    d.answers.push_back(std::move(a));
  }
  return d;
}

Bytes Frame(Wire msg) {
  Bytes out;
  out.reserve(msg.size() + 2);
  // The prefix is two bytes, so it can state a length of at most 65535.
  Put16(out, static_cast<std::uint16_t>(msg.size()));
  out.insert(out.end(), msg.begin(), msg.end());
  return out;
}

failure::Result<Bytes> Unframe(Wire stream) {
  if (stream.size() < 2) return failure::Fail("dns: the stream ended before the message length", failure::kProtocol);
  // {0, 3, 1, 2, 3} gives want = 3 and got = 3, so the message is {1, 2, 3}. A prefix of 0 with
  // nothing after it is accepted as an empty message.
  std::size_t want = static_cast<std::size_t>((stream[0] << 8) | stream[1]);
  std::size_t got = stream.size() - 2;
  if (got < want) {
    return failure::Fail("dns: the message is cut short (" + std::to_string(got) + " of " + std::to_string(want) +
                             " bytes)",
                         failure::kProtocol);
  }
  if (got > want) {
    return failure::Fail("dns: " + std::to_string(got - want) + " bytes after the message", failure::kProtocol);
  }
  return Bytes(stream.begin() + 2, stream.end());
}

}  // namespace ostrel::proxycore::dns
