#include "internal/proxycore/ruleset/matcher.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include <re2/re2.h>

#include "internal/proxycore/route/matcher.h"
#include "internal/strfmt/format.h"

namespace ostrel::proxycore::ruleset {

namespace {

using PortRange = std::pair<std::uint16_t, std::uint16_t>;

std::optional<PortRange> ParseRange(std::string_view s) {
  auto colon = s.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto num = [](std::string_view t, std::uint16_t def) -> std::optional<std::uint16_t> {
    if (t.empty()) return def;
    unsigned v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || p != t.data() + t.size() || v > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(v);
  };
  auto lo = num(s.substr(0, colon), 0);
  auto hi = num(s.substr(colon + 1), 65535);
  if (!lo || !hi) return std::nullopt;
  return PortRange{*lo, *hi};
}

bool InPorts(const std::vector<PortRange>& ranges, std::uint16_t p) {
  for (const auto& [lo, hi] : ranges) {
    if (p >= lo && p <= hi) return true;
  }
  return false;
}

std::unique_ptr<RE2> Regex(const std::string& expr) {
  RE2::Options opts;
  opts.set_log_errors(false);
  return std::make_unique<RE2>(expr, opts);
}

// The ad-block matcher: a byte trie of the stored keys, walked with the
// wildcard bytes '*' and 0x08 taking any run of query bytes.
class AdBlockTrie {
 public:
  explicit AdBlockTrie(const std::vector<std::string>& keys) {
    nodes_.emplace_back();
    for (const auto& k : keys) {
      std::size_t n = 0;
      for (char c : k) {
        auto& ch = nodes_[n].children;
        auto it = std::find_if(ch.begin(), ch.end(), [c](const auto& e) { return e.first == c; });
        if (it == ch.end()) {
          nodes_.emplace_back();
          nodes_[n].children.emplace_back(c, nodes_.size() - 1);
          n = nodes_.size() - 1;
        } else {
          n = it->second;
        }
      }
      nodes_[n].leaf = true;
    }
  }

  bool Match(std::string_view host) const {
    std::string rev(host.rbegin(), host.rend());
    if (Walk(0, rev, 0, 0)) return true;
    std::string_view rest = rev;
    for (;;) {
      std::string attempt = "\b" + std::string(rest);
      if (Walk(0, attempt, 0, 0)) return true;
      auto dot = rest.find('.');
      if (dot == std::string_view::npos) return false;
      rest = rest.substr(dot + 1);
    }
  }

 private:
  struct Node {
    bool leaf = false;
    std::vector<std::pair<char, std::size_t>> children;
  };

  bool Walk(std::size_t node, std::string_view q, std::size_t pos, int depth) const {
    if (depth > 100) return false;
    const Node& n = nodes_[node];
    if (pos == q.size()) {
      if (n.leaf) return true;
      for (const auto& [c, child] : n.children) {
        if (c == 0x0D || c == 0x0A || c == 0x08) return true;
      }
      return false;
    }
    for (const auto& [c, child] : n.children) {
      if (c == 0x0D) return true;
      if (c == 0x0A && q[pos] == '.' && nodes_[child].leaf) return true;
      if (c == '*' || c == 0x08) {
        for (std::size_t k = pos; k <= q.size(); ++k) {
          if (Walk(child, q, k, depth + 1)) return true;
        }
      } else if (c == q[pos] && Walk(child, q, pos + 1, depth + 1)) {
        return true;
      }
    }
    return false;
  }

  std::vector<Node> nodes_;
};

}  // namespace

struct CompiledSet::Node {
  virtual ~Node() = default;
  virtual bool Match(const route::Metadata& md, std::string_view host, std::optional<std::uint16_t> qtype) const = 0;
  virtual bool ReadsProcess() const = 0;
};

namespace {

class DefaultNode final : public CompiledSet::Node {
 public:
  failure::Status Build(const DefaultRule& r) {
    qtypes_ = r.query_type;
    for (const auto& n : r.network) networks_ |= n == "tcp" ? 1 : (n == "udp" ? 2 : 0);
    for (const auto& d : r.domain) domains_.AddExact(d);
    for (const auto& s : r.domain_suffix) domains_.AddSuffix(s);
    for (const auto& k : r.domain_keyword) domains_.AddKeyword(k);
    for (const auto& e : r.domain_regex) {
      if (auto s = domains_.AddRegex(e); !s) {
        return failure::Fail(strfmt::Sprintf("bad regex %q: %s", e, s.error().message), "invalid");
      }
    }
    domains_.Finish();
    for (const auto& s : r.domain_suffix_text) {
      std::string l = s;
      for (char& c : l) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      text_suffixes_.push_back(std::move(l));
    }
    if (!r.adguard_keys.empty()) adblock_ = std::make_unique<AdBlockTrie>(r.adguard_keys);
    for (const auto& c : r.ip_cidr) {
      if (auto p = ParseCIDR(c)) ip_.Add(*p);
    }
    ip_.Finish();
    for (const auto& c : r.source_ip_cidr) {
      if (auto p = ParseCIDR(c)) source_ip_.Add(*p);
    }
    source_ip_.Finish();
    has_source_ip_ = !r.source_ip_cidr.empty();
    has_destination_ = !domains_.empty() || !text_suffixes_.empty() || adblock_ || !r.ip_cidr.empty();
    for (auto p : r.port) ports_.emplace_back(p, p);
    for (const auto& s : r.port_range) {
      if (auto pr = ParseRange(s)) ports_.push_back(*pr);
    }
    for (auto p : r.source_port) source_ports_.emplace_back(p, p);
    for (const auto& s : r.source_port_range) {
      if (auto pr = ParseRange(s)) source_ports_.push_back(*pr);
    }
    process_names_ = r.process_name;
    process_paths_ = r.process_path;
    for (const auto& e : r.process_path_regex) {
      auto re = Regex(e);
      if (!re->ok()) return failure::Fail(strfmt::Sprintf("bad regex %q: %s", e, re->error()), "invalid");
      process_regexes_.push_back(std::move(re));
    }
    never_ = !r.package_name.empty() || !r.wifi_ssid.empty() || !r.wifi_bssid.empty() || !r.network_type.empty() ||
             r.network_is_expensive || r.network_is_constrained;
    invert_ = r.invert;
    return {};
  }

  bool Match(const route::Metadata& md, std::string_view host, std::optional<std::uint16_t> qtype) const override {
    return Conditions(md, host, qtype) != invert_;
  }
  bool ReadsProcess() const override {
    return !process_names_.empty() || !process_paths_.empty() || !process_regexes_.empty();
  }

 private:
  static std::optional<netaddr::Prefix> ParseCIDR(const std::string& text) {
    if (text.find('/') == std::string::npos) {
      auto a = netaddr::Addr::Parse(text);
      if (!a) return std::nullopt;
      return netaddr::Prefix(*a, a->BitLen());
    }
    auto p = netaddr::Prefix::Parse(text);
    if (!p) return std::nullopt;
    return p->Masked();
  }

  bool Destination(const route::Metadata& md, std::string_view host) const {
    if (!host.empty()) {
      if (!domains_.empty() && domains_.Match(host)) return true;
      for (const auto& s : text_suffixes_) {
        if (host.size() >= s.size() && host.substr(host.size() - s.size()) == s) return true;
      }
      if (adblock_ && adblock_->Match(host)) return true;
    }
    if (!ip_.empty()) {
      if (md.destination.IsValid() && ip_.Contains(md.destination)) return true;
      for (const auto& a : md.resolved) {
        if (ip_.Contains(a)) return true;
      }
    }
    return false;
  }

  bool Conditions(const route::Metadata& md, std::string_view host, std::optional<std::uint16_t> qtype) const {
    if (never_) return false;
    if (!qtypes_.empty() && (!qtype || std::find(qtypes_.begin(), qtypes_.end(), *qtype) == qtypes_.end())) {
      return false;
    }
    if (networks_ != 0 && (networks_ & (md.network == route::Network::kUDP ? 2 : 1)) == 0) return false;
    if (!ports_.empty() && !InPorts(ports_, md.port)) return false;
    if (!source_ports_.empty() && !InPorts(source_ports_, md.source_port)) return false;
    if (has_source_ip_ && !(md.source.IsValid() && source_ip_.Contains(md.source))) return false;
    if (!process_names_.empty() &&
        std::find(process_names_.begin(), process_names_.end(), md.process_name) == process_names_.end()) {
      return false;
    }
    if (!process_paths_.empty() || !process_regexes_.empty()) {
      bool hit = std::find(process_paths_.begin(), process_paths_.end(), md.process_path) != process_paths_.end();
      for (const auto& re : process_regexes_) {
        if (hit) break;
        hit = !md.process_path.empty() && RE2::PartialMatch(md.process_path, *re);
      }
      if (!hit) return false;
    }
    if (has_destination_ && !Destination(md, host)) return false;
    return true;
  }

  std::vector<std::uint16_t> qtypes_;
  std::uint8_t networks_ = 0;
  bool has_destination_ = false;
  route::DomainMatcher domains_;
  std::vector<std::string> text_suffixes_;
  std::unique_ptr<AdBlockTrie> adblock_;
  route::PrefixSet ip_;
  route::PrefixSet source_ip_;
  bool has_source_ip_ = false;
  std::vector<PortRange> ports_;
  std::vector<PortRange> source_ports_;
  std::vector<std::string> process_names_;
  std::vector<std::string> process_paths_;
  std::vector<std::unique_ptr<RE2>> process_regexes_;
  bool never_ = false;
  bool invert_ = false;
};

class LogicalNode final : public CompiledSet::Node {
 public:
  bool Match(const route::Metadata& md, std::string_view host, std::optional<std::uint16_t> qtype) const override {
    return route::MatchLogical(rules_, and_, invert_, [&](const auto& r) { return r.Match(md, host, qtype); });
  }
  bool ReadsProcess() const override {
    return std::any_of(rules_.begin(), rules_.end(), [](const auto& r) { return r->ReadsProcess(); });
  }

  bool and_ = true;
  bool invert_ = false;
  std::vector<std::unique_ptr<CompiledSet::Node>> rules_;
};

failure::Result<std::unique_ptr<CompiledSet::Node>> CompileRule(const Rule& rule) {
  if (const LogicalRule* l = rule.AsLogical()) {
    auto node = std::make_unique<LogicalNode>();
    node->and_ = l->mode_and;
    node->invert_ = l->invert;
    for (const auto& r : l->rules) {
      auto sub = CompileRule(r);
      if (!sub) return sub;
      node->rules_.push_back(std::move(*sub));
    }
    return std::unique_ptr<CompiledSet::Node>(std::move(node));
  }
  auto node = std::make_unique<DefaultNode>();
  if (auto s = node->Build(*rule.AsDefault()); !s) return std::unexpected(s.error());
  return std::unique_ptr<CompiledSet::Node>(std::move(node));
}

}  // namespace

CompiledSet::~CompiledSet() = default;

failure::Result<std::unique_ptr<CompiledSet>> CompiledSet::Compile(const RuleSet& set) {
  std::unique_ptr<CompiledSet> out(new CompiledSet());
  for (std::size_t i = 0; i < set.rules.size(); ++i) {
    auto node = CompileRule(set.rules[i]);
    if (!node) return std::unexpected(node.error().Wrap(strfmt::Sprintf("rules[%d]", i)));
    out->needs_process_ = out->needs_process_ || (*node)->ReadsProcess();
    out->rules_.push_back(std::move(*node));
  }
  return out;
}

bool CompiledSet::Match(const route::Metadata& md, std::optional<std::uint16_t> qtype) const {
  std::string buf;
  std::string_view host = route::NormalizeHost(md.Host(), &buf);
  for (const auto& r : rules_) {
    if (r->Match(md, host, qtype)) return true;
  }
  return false;
}

// --- Matcher ---

Matcher::~Matcher() {
  delete current_.exchange(nullptr);
}

bool Matcher::Match(const route::Metadata& md) const {
  const CompiledSet* s = current_.load(std::memory_order_acquire);
  return s != nullptr && s->Match(md, std::nullopt);
}

bool Matcher::MatchQuery(const route::Metadata& md, std::uint16_t qtype) const {
  const CompiledSet* s = current_.load(std::memory_order_acquire);
  return s != nullptr && s->Match(md, qtype);
}

bool Matcher::NeedsProcess() const {
  const CompiledSet* s = current_.load(std::memory_order_acquire);
  return s != nullptr && s->NeedsProcess();
}

void Matcher::Replace(std::unique_ptr<CompiledSet> set) {
  const CompiledSet* old = current_.exchange(set.release(), std::memory_order_acq_rel);
  if (old == nullptr) return;
  std::lock_guard<std::mutex> lock(mu_);
  retired_.emplace_back(std::chrono::steady_clock::now(), std::unique_ptr<const CompiledSet>(old));
}

bool Matcher::FreeRetired() {
  std::lock_guard<std::mutex> lock(mu_);
  auto now = std::chrono::steady_clock::now();
  std::erase_if(retired_, [&](const auto& e) { return now - e.first >= kGrace; });
  return !retired_.empty();
}

}  // namespace ostrel::proxycore::ruleset
