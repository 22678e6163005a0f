#include "internal/core/inproc/stats.h"

#include <algorithm>
#include <random>

namespace ostrel::core::inproc {

namespace stat = proxycore::stat;

std::string StripUser(std::string_view process) {
  if (!process.empty() && process.back() == ')') {
    std::size_t open = process.rfind(" (");
    if (open != std::string_view::npos && open >= 1) return std::string(process.substr(0, open));
  }
  return std::string(process);
}

std::string CleanRule(std::string_view rule) {
  std::string out(rule);
  CleanRuleIn(out);
  return out;
}

void CleanRuleIn(std::string& rule) {
  if (std::size_t arrow = rule.find(" => "); arrow != std::string::npos) rule.resize(arrow);
}

std::string_view ShownLastHop(std::string_view tag, const proxycore::adapter::OutboundManager* outbounds) {
  if (outbounds == nullptr) return tag;
  const auto* last = outbounds->Find(tag);
  return last != nullptr && last->Type() == "ostrel-tailscale-direct" ? std::string_view("DIRECT") : tag;
}

Connection TrackerConnection(const stat::Connection& c, bool closed,
                             const proxycore::adapter::OutboundManager* outbounds) {
  const auto& md = c.metadata;
  Connection out;
  if (md.source.IsValid()) out.source_ip = md.source.String();
  if (md.source_port != 0) out.source_port = std::to_string(md.source_port);
  out.id = c.id.String();
  out.network = proxycore::adapter::NetworkName(md.network);
  out.host = md.Host();
  if (out.host.empty()) out.host = c.destination.domain;
  if (c.destination.IsIP()) out.dest_ip = c.destination.ip.String();
  if (c.destination.port != 0) out.dest_port = std::to_string(c.destination.port);
  out.process = StripUser(md.process_path.empty() ? md.process_name : md.process_path);
  out.inbound = md.inbound_tag.empty() ? md.inbound_type : md.inbound_type + "/" + md.inbound_tag;
  out.rule = c.rule_index < 0 ? "final" : CleanRule(c.rule);
  out.chain = c.chain;
  if (!out.chain.empty()) {
    if (std::string_view shown = ShownLastHop(out.chain.back(), outbounds); shown != out.chain.back()) {
      out.chain.back() = std::string(shown);
    }
  }
  out.upload = c.upload;
  out.download = c.download;
  out.start = Instant(c.start);
  if (closed) out.end = Instant(c.end);
  return out;
}

namespace {

std::uint64_t NewEpoch() {
  std::random_device rd;
  std::uint64_t r = (static_cast<std::uint64_t>(rd()) << 32) | rd();
  r &= 0x7fffffffffffffffULL;  // non-negative 63 bits
  return (r & 0x7fffffff00000000ULL) | (1ULL << 32);
}

constexpr std::uint64_t kSeqMask = 0xffffffffULL;

}  // namespace

ClosedLog::ClosedLog() : epoch_(NewEpoch()) {}

void ClosedLog::SyncLocked(const std::vector<stat::Connection>& closed, const ConnNotes* notes,
                           const proxycore::adapter::OutboundManager* outbounds) {
  std::size_t first = 0;
  if (has_last_) {
    // From the newest end: a poll that finds little new is cheap.
    for (std::size_t i = closed.size(); i > 0; --i) {
      if (closed[i - 1].id == last_) {
        first = i;
        break;
      }
    }
  }
  AppendLocked(closed, first, notes, outbounds);
}

void ClosedLog::AppendLocked(const std::vector<stat::Connection>& closed, std::size_t first, const ConnNotes* notes,
                             const proxycore::adapter::OutboundManager* outbounds) {
  for (std::size_t i = first; i < closed.size(); ++i) {
    ++seq_;
    Connection conn = TrackerConnection(closed[i], true, outbounds);
    if (notes != nullptr) notes->Apply(conn, closed[i].id);
    items_.push_back(Item{seq_, std::move(conn)});
    last_ = closed[i].id;
    has_last_ = true;
  }
  if (items_.size() > kLimit) {
    std::vector<Item> kept(std::make_move_iterator(items_.end() - kLimit), std::make_move_iterator(items_.end()));
    items_ = std::move(kept);
  }
}

std::pair<std::vector<Connection>, std::uint64_t> ClosedLog::Since(
    const stat::Tracker& tracker, const ConnNotes* notes, std::uint64_t since,
    const proxycore::adapter::OutboundManager* outbounds) {
  std::lock_guard lock(mu_);
  // Only what closed after the newest entry already logged is copied.
  std::vector<stat::Connection> fresh;
  tracker.VisitClosedNewestFirst([&](const stat::Connection& c) {
    if (has_last_ && c.id == last_) return false;
    fresh.push_back(c);
    return true;
  });
  std::reverse(fresh.begin(), fresh.end());
  AppendLocked(fresh, 0, notes, outbounds);
  return AnswerLocked(since);
}

std::pair<std::vector<Connection>, std::uint64_t> ClosedLog::SinceList(
    const std::vector<stat::Connection>& closed, const ConnNotes* notes, std::uint64_t since,
    const proxycore::adapter::OutboundManager* outbounds) {
  std::lock_guard lock(mu_);
  SyncLocked(closed, notes, outbounds);
  return AnswerLocked(since);
}

std::pair<std::vector<Connection>, std::uint64_t> ClosedLog::AnswerLocked(std::uint64_t since) const {
  std::uint64_t start = (since & ~kSeqMask) == epoch_ ? (since & kSeqMask) : 0;
  std::vector<Connection> out;
  // Items are in sequence order: skip to the first after `start`.
  auto it = items_.begin();
  if (!items_.empty() && start >= items_.front().seq) {
    std::size_t skip = static_cast<std::size_t>(start - items_.front().seq + 1);
    it = skip >= items_.size() ? items_.end() : items_.begin() + static_cast<std::ptrdiff_t>(skip);
  }
  for (; it != items_.end(); ++it) out.push_back(it->conn);
  return {std::move(out), epoch_ | seq_};
}

}  // namespace ostrel::core::inproc
