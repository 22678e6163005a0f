/*
 * Collects IPv4 and IPv6 fragments and hands back the datagram they make up as one plain IP
 * packet. Add reads a packet with Parse, finds or opens its entry in parts_, checks the piece
 * against those held, makes room, stores a copy, and joins the pieces once they run without a gap
 * from 0 to the known end. The bytes of an entry are also counted in by_source_ and held_, so
 * entries leave only through Drop, which settles all three.
 */
#include "internal/proxycore/tun/reassembly.h"

#include <algorithm>
#include <cstring>

namespace ostrel::proxycore::tun {
namespace {

std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
void Put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

constexpr std::size_t kMaxIp = 65535;

// One fragment's place in its datagram.
struct Fragment {
  std::string key, source;
  std::size_t offset = 0;
  // A view into the caller's packet; Add copies the bytes before it stores them.
  std::span<const std::uint8_t> data;
  bool more = false;
  std::vector<std::uint8_t> header;  // for the whole datagram, length fields still to set
};

std::optional<Fragment> Parse(std::span<const std::uint8_t> p) {
  if (p.empty()) return std::nullopt;
  Fragment f;
  if (p[0] >> 4 == 4) {
    if (p.size() < 20) return std::nullopt;
    const std::size_t ihl = static_cast<std::size_t>(p[0] & 0x0f) * 4;
    const std::size_t total = Get16(p.data() + 2);
    if (ihl < 20 || total < ihl || total > p.size()) return std::nullopt;
    const std::uint16_t frag = Get16(p.data() + 6);
    f.more = (frag & 0x2000) != 0;
    // Offsets come in units of 8 bytes: a field of 185 means byte 1480.
    f.offset = static_cast<std::size_t>(frag & 0x1fff) * 8;
    if (!f.more && f.offset == 0) return std::nullopt;
    f.data = p.subspan(ihl, total - ihl);
    f.source.assign(reinterpret_cast<const char*>(p.data() + 12), 4);
    // The fields have fixed widths and need no separators; the leading digit keeps the two
    // families apart.
    f.key = "4" + f.source + std::string(reinterpret_cast<const char*>(p.data() + 16), 4) +
            std::string(1, static_cast<char>(p[9])) + std::string(reinterpret_cast<const char*>(p.data() + 4), 2);
    if (f.offset == 0) f.header.assign(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(ihl));
    return f;
  }
  if (p[0] >> 4 == 6) {
    // A fragment header inside a fragment is refused (RFC 8200 allows one).
    if (p.size() < 48 || p[6] != 44 || p[40] == 44) return std::nullopt;
    const std::size_t len = Get16(p.data() + 4);
    if (len < 8 || 40 + len > p.size()) return std::nullopt;
    const std::uint16_t frag = Get16(p.data() + 42);
    f.more = (frag & 1) != 0;
    // The offset lies above three low bits: 0x05a9 gives 181 * 8 = 1448, with more pieces to
    // follow.
    f.offset = static_cast<std::size_t>(frag >> 3) * 8;
    if (!f.more && f.offset == 0) return std::nullopt;  // an atomic fragment: nothing to wait for
    f.data = p.subspan(48, len - 8);
    f.source.assign(reinterpret_cast<const char*>(p.data() + 8), 16);
    f.key = "6" + f.source + std::string(reinterpret_cast<const char*>(p.data() + 24), 16) +
            std::string(reinterpret_cast<const char*>(p.data() + 44), 4);
    if (f.offset == 0) {
      f.header.assign(p.begin(), p.begin() + 40);
      f.header[6] = p[40];  // the next header the fragments carry
    }
    return f;
  }
  return std::nullopt;
}

}  // namespace

bool Reassembler::IsFragment(std::span<const std::uint8_t> p) {
  if (p.empty()) return false;
  // 0x3fff takes in the more-fragments bit and the offset but not don't-fragment, which whole
  // packets often carry.
  if (p[0] >> 4 == 4) return p.size() >= 20 && (Get16(p.data() + 6) & 0x3fff) != 0;
  if (p[0] >> 4 == 6) return p.size() >= 40 && p[6] == 44;
  return false;
}

void Reassembler::Drop(std::map<std::string, Pending>::iterator it) {
  held_ -= it->second.bytes;
  auto s = by_source_.find(it->second.source);
  if (s != by_source_.end()) {
    s->second -= it->second.bytes;
    // Sources with nothing held are forgotten, so the map does not grow with every address seen.
    if (s->second == 0) by_source_.erase(s);
  }
  parts_.erase(it);
}

void Reassembler::DropOldestBut(const std::string& keep, const std::string* source) {
  auto oldest = parts_.end();
  for (auto it = parts_.begin(); it != parts_.end(); ++it) {
    if (it->first == keep || (source != nullptr && it->second.source != *source)) continue;
    if (oldest == parts_.end() || it->second.first < oldest->second.first) oldest = it;
  }
  if (oldest != parts_.end()) Drop(oldest);
}

void Reassembler::Expire() {
  const auto now = now_();
  expired_at_ = now;
  for (auto it = parts_.begin(); it != parts_.end();) {
    // Drop erases the entry, so the next position is taken first.
    auto next = std::next(it);
    if (now - it->second.first >= limits_.timeout) Drop(it);
    it = next;
  }
}

std::optional<std::vector<std::uint8_t>> Reassembler::Add(std::span<const std::uint8_t> packet) {
  auto f = Parse(packet);
  if (!f) return std::nullopt;
  // Has to run before the lookup, as it may erase the very entry this piece belongs to.
  if (now_() - expired_at_ >= std::chrono::seconds(1)) Expire();
  const std::size_t n = f->data.size();
  // Every piece but the last is a multiple of 8 bytes long.
  if ((f->more && (n == 0 || n % 8 != 0)) || f->offset + n > kMaxIp) return std::nullopt;
  auto it = parts_.find(f->key);
  if (it == parts_.end()) {
    // The new entry is not in the map yet; room is made first so that the count stays within the
    // bound.
    if (parts_.size() >= limits_.datagrams) DropOldestBut(f->key, nullptr);
    it = parts_.emplace(f->key, Pending{f->source, now_(), {}, {}, 0, 0}).first;
  }
  Pending& d = it->second;
  // Overlaps are refused outright (a way to smuggle headers past checks);
  // a piece sent twice is taken once.
  auto next = d.pieces.lower_bound(f->offset);
  if (next != d.pieces.end() && next->first == f->offset && next->second.size() == n) return std::nullopt;
  // Held pieces do not overlap one another, so only the neighbours on each side need a look. With
  // bytes 0 to 1479 held, a piece at 1472 is caught by the one before it.
  bool overlap = next != d.pieces.end() && next->first < f->offset + n;
  if (next != d.pieces.begin()) {
    auto prev = std::prev(next);
    overlap = overlap || prev->first + prev->second.size() > f->offset;
  }
  const std::size_t end = f->offset + n;
  if (!f->more) {
    // The last piece fixes the end, so it clashes with a different known end or with a held piece
    // that reaches past it.
    overlap = overlap || (d.total != 0 && d.total != end) || (!d.pieces.empty() && d.pieces.rbegin()->first +
                                                                                       d.pieces.rbegin()->second.size() >
                                                                                   end);
  } else if (d.total != 0 && end > d.total) {
    overlap = true;
  }
  if (overlap) {
    Drop(it);
    return std::nullopt;
  }
  // Room: older datagrams of the source, then of anyone, make way.
  auto source_bytes = [&] {
    // Looked up anew on each call, since dropping a datagram may erase the entry.
    auto s = by_source_.find(f->source);
    return s == by_source_.end() ? std::size_t{0} : s->second;
  };
  while (source_bytes() + n > limits_.per_source && source_bytes() > d.bytes) DropOldestBut(f->key, &f->source);
  while (held_ + n > limits_.total && held_ > d.bytes) DropOldestBut(f->key, nullptr);
  // Nothing older is left that could make way, so this datagram is too big for the bounds and is
  // given up.
  if (source_bytes() + n > limits_.per_source || held_ + n > limits_.total) {
    Drop(it);
    return std::nullopt;
  }
  Pending& p = d;
  // Never 0, because Parse refuses a last piece at offset 0; that leaves 0 free to mean unknown.
  if (!f->more) p.total = end;
  if (f->offset == 0) p.header = std::move(f->header);
  p.pieces.emplace(f->offset, std::vector<std::uint8_t>(f->data.begin(), f->data.end()));
  p.bytes += n;
  by_source_[f->source] += n;
  held_ += n;

  if (p.total == 0 || p.header.empty()) return std::nullopt;
  std::size_t at = 0;
  for (const auto& [off, piece] : p.pieces) {
    if (off != at) return std::nullopt;
    at += piece.size();
  }
  if (at != p.total) return std::nullopt;
  const bool v6 = p.header[0] >> 4 == 6;
  // The IPv4 length counts the header and the IPv6 one does not: a 20-byte IPv4 header leaves
  // 65515 bytes for data.
  if ((v6 ? p.total : p.header.size() + p.total) > kMaxIp) {
    Drop(it);
    return std::nullopt;
  }
  std::vector<std::uint8_t> out = p.header;
  out.reserve(out.size() + p.total);
  for (const auto& [off, piece] : p.pieces) out.insert(out.end(), piece.begin(), piece.end());
  if (out[0] >> 4 == 4) {
    Put16(out.data() + 2, static_cast<std::uint16_t>(out.size()));
    Put16(out.data() + 6, 0);
    // The header is summed with the new length in place and this field at 0.
    Put16(out.data() + 10, 0);
    std::uint32_t acc = 0;
    for (std::size_t i = 0; i + 1 < p.header.size(); i += 2) acc += Get16(out.data() + i);
    while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
    Put16(out.data() + 10, static_cast<std::uint16_t>(~acc));
  } else {
    Put16(out.data() + 4, static_cast<std::uint16_t>(p.total));
  }
  // p refers into this entry, so the packet must be complete before the entry goes.
  Drop(it);
  return out;
}

}  // namespace ostrel::proxycore::tun
