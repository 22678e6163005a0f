// The route pass: the group and rule parts of the active overrides applied
// to a copy of the profile, with a record of who did what.

#include <algorithm>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>

#include "internal/netaddr/addr.h"
#include "internal/profile/override.h"
#include "internal/profile/text.h"
#include "internal/strfmt/format.h"

namespace ostrel::profile {
namespace {

using strfmt::Sprintf;

bool HasRoutes(const Override& o) { return o.groups.has_value() || o.rules.has_value(); }

std::vector<Group>::iterator FindGroup(std::vector<Group>& groups, std::string_view name) {
  return std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.name == name; });
}

bool Pending(const std::vector<Group>& groups, std::string_view name) {
  return std::any_of(groups.begin(), groups.end(), [&](const Group& g) { return g.name == name; });
}

OverrideWarning NoMatch(const Override& o, std::string text) {
  return OverrideWarning{o.name, std::string(kOverrideNoMatch), std::move(text), ""};
}

struct PendingLine {
  std::string line;
  std::string override;
};

// The key of a line from its parsed form, written into `key`.
void KeyInto(std::string& key, std::string_view line, const Rule& r, bool ok) {
  key.clear();
  // A parsed line is keyed by its normalised parts, so two spellings of one rule get one key. One
  // without a value, unless it is MATCH, falls through to the text form below.
  if (ok && (!r.value.empty() || r.type == "MATCH")) {
    if (r.type == "MATCH") {
      key.append("MATCH,").append(r.policy);
      return;
    }
    // 13 is room for two commas and the 11 bytes of ",no-resolve".
    key.reserve(r.type.size() + r.value.size() + r.policy.size() + 13);
    key.append(r.type).append(1, ',').append(r.value).append(1, ',').append(r.policy);
    // The flag is part of the key, so a delete without no-resolve leaves a line that has it in
    // place.
    if (r.no_resolve) key.append(",no-resolve");
    return;
  }
  // A line without a usable parsed form is keyed by its text: the parts between commas are trimmed
  // and joined again, with letter case and empty parts kept. "BOGUS , a ,  b" becomes "BOGUS,a,b".
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = line.find(',', start);
    const std::string_view part =
        line.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    key += text::TrimSpace(part);
    if (comma == std::string_view::npos) break;
    key += ',';
    start = comma + 1;
  }
}

// One object serves one run, as Run moves the members out at its end. Warnings from choosing the
// active overrides come first, then those of the groups, then those of the rules.
class RoutePass {
 public:
  RoutePass(Profile copy, std::vector<std::optional<ParsedLine>>* parsed)
      : p_(std::move(copy)), parsed_out_(parsed) {}

  OverrideRoutes Run() {
    std::vector<Override> active =
        ActiveOverrides(p_, [this](OverrideWarning w) { warnings_.push_back(std::move(w)); });
    Groups(active);
    Rules(active);
    // Inactive overrides lose their parts as well. With none left, a second pass over the result
    // takes the short way out in WithOverrideRoutes and applies nothing twice.
    for (Override& o : p_.overrides) {
      o.groups.reset();
      o.rules.reset();
    }
    return OverrideRoutes{std::move(p_), std::move(owner_), std::move(warnings_)};
  }

 private:
  // Overrides take effect in list order, and within one the order is delete, members, prepend,
  // append. New groups wait in `front` and `back` until the end, so a later override's delete or
  // member edit, which searches p_.groups, can't reach them.
  void Groups(const std::vector<Override>& active) {
    std::vector<Group> front;
    std::vector<Group> back;
    for (const Override& o : active) {
      if (!o.groups) continue;
      const OverrideGroups& g = *o.groups;
      // Deletes run first to free the name: an override may delete a group and add its own by that
      // name.
      for (const std::string& name : g.delete_) {
        auto it = FindGroup(p_.groups, name);
        if (it == p_.groups.end()) {
          warnings_.push_back(NoMatch(o, Sprintf("groups.delete: no group %q", name)));
        } else {
          p_.groups.erase(it);
        }
      }
      for (const auto& [name, ops] : g.members) {
        auto it = FindGroup(p_.groups, name);
        if (it == p_.groups.end()) {
          warnings_.push_back(NoMatch(o, Sprintf("groups.members: no group %q", name)));
          continue;
        }
        std::vector<std::string>& proxies = it->proxies;
        // One entry takes out one occurrence, the first: deleting a from [a, b, a, c] leaves [b,
        // a, c]. This runs ahead of the merge, so a prepended member of the same name isn't
        // deleted again.
        for (const std::string& member : ops.delete_) {
          auto m = std::find(proxies.begin(), proxies.end(), member);
          if (m == proxies.end()) {
            warnings_.push_back(
                NoMatch(o, Sprintf("groups.members %q: no member %q", name, member)));
          } else {
            proxies.erase(m);
          }
        }
        std::vector<std::string> merged = ops.prepend;
        merged.insert(merged.end(), proxies.begin(), proxies.end());
        merged.insert(merged.end(), ops.append.begin(), ops.append.end());
        proxies = std::move(merged);
      }
      // `front` is passed both to be searched and to be filled. Add searches before it pushes, so
      // two groups of one name within the same list clash as well.
      Add(o, g.prepend, front, back, front);
      Add(o, g.append, front, back, back);
    }
    std::vector<Group> merged = std::move(front);
    merged.insert(merged.end(), std::make_move_iterator(p_.groups.begin()),
                  std::make_move_iterator(p_.groups.end()));
    merged.insert(merged.end(), std::make_move_iterator(back.begin()),
                  std::make_move_iterator(back.end()));
    p_.groups = std::move(merged);
  }

  void Add(const Override& o, const std::vector<Group>& groups, const std::vector<Group>& front,
           const std::vector<Group>& back, std::vector<Group>& into) {
    for (const Group& g : groups) {
      // The group that was there first wins; the newcomer is left out and noted among the clashes,
      // not the warnings.
      if (FindGroup(p_.groups, g.name) != p_.groups.end() || Pending(front, g.name) ||
          Pending(back, g.name)) {
        owner_.clashes.push_back(OverrideWarning{
            o.name, std::string(kOverrideGroupExists),
            Sprintf("group %q: a group by that name already exists; delete it in the same override "
                    "first",
                    g.name),
            ""});
        continue;
      }
      into.push_back(g);
      owner_.groups[g.name] = o.name;
    }
  }

  void Rules(const std::vector<Override>& active) {
    std::vector<std::string>& rules = p_.rules;
    const std::size_t n = rules.size();
    // Slots are numbered like the old rule list. An empty slot means not parsed yet; a line that
    // failed to parse has a slot with an error status.
    std::vector<std::optional<ParsedLine>> parsed(n);
    std::vector<PendingLine> top;
    std::vector<PendingLine> end;
    struct Delete {
      const Override* o;
      const std::string* line;
      std::string key;
    };
    std::vector<Delete> deletes;
    for (const Override& o : active) {
      if (!o.rules) continue;
      for (const std::string& line : o.rules->delete_) deletes.push_back({&o, &line, RuleKey(line)});
      for (const std::string& line : o.rules->prepend) top.push_back({line, o.name});
      for (const std::string& line : o.rules->append) end.push_back({line, o.name});
    }

    // Deletes: every own line with the key goes; a later delete of the same
    // key finds none. Lines the overrides add are not among them.
    std::vector<char> gone(n, 0);
    if (!deletes.empty()) {
      // The keys are views into the strings in `deletes`, which must not change while the map is
      // in use. Entering the keys first lets one scan over the rules serve all deletes, and equal
      // keys share one list.
      std::unordered_map<std::string_view, std::vector<std::size_t>> wanted;
      for (const Delete& d : deletes) wanted.try_emplace(d.key);
      std::string key;
      for (std::size_t i = 0; i < n; ++i) {
        ParsedLine& pl = parsed[i].emplace();
        pl.status = ParseRule(rules[i], pl.rule);
        KeyInto(key, rules[i], pl.rule, pl.status.has_value());
        if (auto it = wanted.find(key); it != wanted.end()) it->second.push_back(i);
      }
      for (const Delete& d : deletes) {
        // A reference, so that the clear below empties the list shared by deletes of the same key.
        std::vector<std::size_t>& lines = wanted.at(d.key);
        if (lines.empty()) {
          warnings_.push_back(NoMatch(*d.o, Sprintf("rules.delete: no rule %q", *d.line)));
          continue;
        }
        for (std::size_t i : lines) {
          gone[i] = 1;
          owner_.removed[static_cast<std::int64_t>(i)] = d.o->name;
        }
        lines.clear();
      }
    }
    std::vector<std::size_t> kept;
    kept.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      if (gone[i] == 0) kept.push_back(i);
    }

    // The added lines go after the leading device rules and before a final
    // MATCH rule.
    auto read = [&](std::size_t i) -> const ParsedLine& {
      // Filled already if the delete scan ran; without deletes just the lines at the borders get
      // parsed.
      if (!parsed[i]) {
        ParsedLine& pl = parsed[i].emplace();
        pl.status = ParseRule(rules[i], pl.rule);
      }
      return *parsed[i];
    };
    std::size_t at = 0;
    while (at < kept.size()) {
      const ParsedLine& pl = read(kept[at]);
      if (!pl.status || !IsDeviceRule(pl.rule)) break;
      ++at;
    }
    std::size_t end_at = kept.size();
    if (!kept.empty()) {
      const ParsedLine& last = read(kept.back());
      if (last.status && last.rule.type == "MATCH") --end_at;
    }
    if (at > end_at) at = end_at;

    // The three lists grow together: position j means the same line in each, and a push to one
    // without the others would shift the rest.
    std::vector<std::string> out;
    std::vector<std::optional<ParsedLine>> out_parsed;
    std::vector<std::int64_t> origin;
    const std::size_t total = kept.size() + top.size() + end.size();
    out.reserve(total);
    out_parsed.reserve(total);
    origin.reserve(total);
    auto own = [&](std::size_t from, std::size_t to) {
      for (std::size_t j = from; j < to; ++j) {
        // Moves the line out, so a kept index may be passed once. The three calls below cover 0 to
        // at, at to end_at and end_at to the end without overlap.
        out.push_back(std::move(rules[kept[j]]));
        out_parsed.push_back(std::move(parsed[kept[j]]));
        origin.push_back(static_cast<std::int64_t>(kept[j]));
      }
    };
    auto added = [&](std::span<const PendingLine> lines) {
      for (const PendingLine& l : lines) {
        // Must come before the push: the size is then the position the line is about to take.
        owner_.rules[static_cast<std::int64_t>(out.size())] = l.override;
        out.push_back(l.line);
        out_parsed.emplace_back();
        origin.push_back(-1);
      }
    };
    // Without own lines the last line is the last top line, which can be a
    // MATCH rule only when no check ran before the pass.
    std::size_t top_end = top.size();
    if (kept.empty() && !top.empty()) {
      // With top [p, MATCH], end [a] and no own lines, top_end is 1 and the result is p, a, MATCH.
      auto last = ParseRule(top.back().line);
      if (last && last->type == "MATCH") --top_end;
    }
    // Two device rules, one domain rule and a final MATCH give at 2 and end_at 3; with one line
    // prepended and one appended, origin becomes 0, 1, -1, 2, -1, 3.
    own(0, at);
    added(std::span(top).first(top_end));
    own(at, end_at);
    added(end);
    added(std::span(top).subspan(top_end));
    own(end_at, kept.size());
    rules = std::move(out);
    owner_.origin = std::move(origin);
    if (parsed_out_ != nullptr) *parsed_out_ = std::move(out_parsed);
  }

  Profile p_;
  std::vector<std::optional<ParsedLine>>* parsed_out_;
  // Its maps count differently: `rules` is keyed by position in the new list, `removed` by
  // position in the old one.
  OverrideOwner owner_;
  std::vector<OverrideWarning> warnings_;
};

}  // namespace

OverrideRoutes WithOverrideRoutes(const Profile& p) { return WithOverrideRoutes(p, nullptr); }

bool EditsRoutes(const Profile& p) { return std::any_of(p.overrides.begin(), p.overrides.end(), HasRoutes); }

OverrideRoutes WithOverrideRoutes(const Profile& p, std::vector<std::optional<ParsedLine>>* parsed) {
  if (!EditsRoutes(p)) {
    // On this way out the list is empty and doesn't line up with the rules, so the caller has to
    // expect that. A waiting override gives no warning here either, as ActiveOverrides isn't
    // called.
    if (parsed != nullptr) parsed->clear();
    return OverrideRoutes{p, {}, {}};
  }
  return RoutePass(p.Clone(), parsed).Run();
}

OverrideRoutes WithOverrideRoutes(Profile&& p, std::vector<std::optional<ParsedLine>>* parsed) {
  if (!EditsRoutes(p)) {
    if (parsed != nullptr) parsed->clear();
    return OverrideRoutes{std::move(p), {}, {}};
  }
  return RoutePass(std::move(p), parsed).Run();
}

std::string RuleKey(std::string_view line) {
  Rule r;
  const bool ok = ParseRule(line, r).has_value();
  std::string key;
  KeyInto(key, line, r, ok);
  return key;
}

bool IsDeviceRule(const Rule& r) {
  if (r.type != "SRC-IP-CIDR") return false;
  auto prefix = netaddr::Prefix::Parse(r.value);
  // The prefix has to span the whole address, 32 bits for IPv4 and 128 for IPv6, so it names a
  // single source.
  return prefix && prefix->Bits() == prefix->addr().BitLen();
}

std::size_t DeviceRun(const std::vector<std::string>& lines) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    Rule r;
    if (!ParseRule(lines[i], r) || !IsDeviceRule(r)) return i;
  }
  return lines.size();
}

}  // namespace ostrel::profile
