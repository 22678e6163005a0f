/*
 * Turns a CVR override file into a CVRImport: the override itself, the rule sets its rules need,
 * and a list of skipped items with reasons. CVRToOverride rejects files that are unusable as a
 * whole, settles the kind and hands the document to a Converter made for that one call. Sequence
 * and Merge apply proxies and groups at once but only store the rule lists. Finish then handles
 * dialers and rules, when the names the file adds are known. A bad entry is skipped and reported,
 * and the rest of the file still converts.
 */
#include "internal/profile/cvr.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <utility>

#include "internal/node/clash.h"
#include "internal/profile/text.h"
#include "internal/strfmt/format.h"

namespace ostrel::profile {

namespace {

using strfmt::Sprintf;

// The accepted kinds once CVRToOverride has turned "proxy-groups" into "groups". GuessSequence
// must return one of the first three or an empty string.
constexpr std::array<std::string_view, 4> kKinds = {"rules", "proxies", "groups", "merge"};
// The Merge keys that carry operations.
constexpr std::array<std::string_view, 6> kMergeKeys = {"prepend-rules",        "append-rules",
                                                        "prepend-proxies",      "append-proxies",
                                                        "prepend-proxy-groups", "append-proxy-groups"};
// Compared with the start of a line. The space after each keyword matters: without it a YAML key
// such as "variables:" would match "var" and the file would be taken for a script.
constexpr std::array<std::string_view, 10> kScriptSigns = {
    "function ", "async ", "const ", "let ", "var ", "module.exports", "export ", "/*", "'use strict'",
    "\"use strict\""};

// Explains a Merge key that carries no operation. Only exact names match, so "rules" lands here
// while "prepend-rules" never does. The last return gives unknown keys a reason too, so none is
// dropped silently.
std::string MergeKeyReason(std::string_view key) {
  if (key == "dns" || key == "hosts") return "DNS settings are this computer's; set them in Ostrel's DNS settings";
  if (key == "tun") return "enhanced mode is switched on in the app";
  if (key == "mode") return "the mode is chosen in the app";
  for (std::string_view k : {"port", "mixed-port", "socks-port", "redir-port", "tproxy-port", "allow-lan",
                             "bind-address", "authentication", "external-controller", "external-ui", "secret"}) {
    if (key == k) return "ports and listeners are this computer's settings";
  }
  if (key == "rules" || key == "proxies" || key == "proxy-groups") {
    return "a Merge that replaces the whole list is a full configuration; import it with profile import-clash "
           "instead";
  }
  if (key == "proxy-providers") return "add proxy providers as subscriptions";
  return "not used by Ostrel";
}

// DIRECT and the REJECT variants in their one spelling.
std::string Fold(std::string_view name) { return CanonicalPolicy(name); }

// Accepts a plain string or a map with a "name". Everything else gives an empty string, which the
// callers report as a missing name.
std::string DeleteName(const tree::Tree& item) {
  if (item.is_object()) {
    auto it = item.find("name");
    return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
  }
  if (item.is_string()) return std::string(text::TrimSpace(item.get<std::string>()));
  return {};
}

// Good for one file: Finish moves the result out, so call either Sequence or Merge, and call it
// once.
class Converter {
 public:
  // The profile's own rule sets count as available from the start, so a rule that uses one needs
  // no provider in the file.
  Converter(std::string_view name, std::string_view scope, std::string_view main_group, const NameExists& exists,
            const std::vector<std::string>& rule_sets)
      : main_(main_group), exists_(exists), available_(rule_sets.begin(), rule_sets.end()) {
    out_.override_.name = std::string(name);
    out_.override_.scope = std::string(scope);
  }

  // Expects kind to be "groups", "proxies" or "rules"; the final branch treats whatever is not one
  // of the first two as rules. A key that is absent or null counts as an empty list, and a key of
  // another type is reported and then also counts as empty.
  CVRImport Sequence(std::string_view kind, const tree::Tree& file) {
    const tree::Tree* lists[3] = {nullptr, nullptr, nullptr};
    constexpr std::array<std::string_view, 3> kKeys = {"prepend", "append", "delete"};
    for (std::size_t i = 0; i < 3; ++i) {
      auto it = file.find(kKeys[i]);
      if (it == file.end() || it->is_null()) continue;
      if (!it->is_array()) {
        Skip(std::string(kind) + " " + std::string(kKeys[i]), "not a list");
        continue;
      }
      lists[i] = &*it;
    }
    // Stands in for a missing list, so the code below can loop without testing for null.
    static const tree::Tree kNone = tree::Tree::array();
    const tree::Tree& prepend = lists[0] ? *lists[0] : kNone;
    const tree::Tree& append = lists[1] ? *lists[1] : kNone;
    const tree::Tree& del = lists[2] ? *lists[2] : kNone;
    if (kind == "groups") {
      Groups(prepend, true);
      Groups(append, false);
      for (const tree::Tree& item : del) {
        const std::string n = DeleteName(item);
        if (n.empty()) {
          Skip("proxy-groups delete", "want a group name");
        } else if (n == main_) {
          Skip("group " + n, "the main group cannot be deleted by an override; change its members instead");
        } else {
          GroupsPart().delete_.push_back(n);
        }
      }
    } else if (kind == "proxies") {
      Proxies(prepend, true);
      Proxies(append, false);
      for (const tree::Tree& item : del) {
        const std::string n = DeleteName(item);
        if (n.empty()) {
          Skip("proxies delete", "want a proxy name");
        } else {
          // The removal list holds patterns, so the name is escaped and anchored to match exactly
          // one name. "a.b" becomes "^a\.b$", which matches neither "axb" nor "a.b2".
          NodesPart().remove.push_back("^" + RE2::QuoteMeta(n) + "$");
        }
      }
    } else {
      // Only stored here; Finish parses the lines and checks them.
      raw_prepend_ = prepend;
      raw_append_ = append;
      raw_delete_ = del;
    }
    return Finish();
  }

  // Reports the keys it cannot use, then applies proxies, groups and rules. An unused rule
  // provider is reported but does not stop the import.
  CVRImport Merge(const tree::Tree& file) {
    std::vector<std::string> other;
    for (const auto& [key, value] : file.items()) {
      if (key == "rule-providers" || std::ranges::find(kMergeKeys, key) != kMergeKeys.end()) continue;
      other.push_back(key);
    }
    // Sorted so that the report does not depend on the order in which the document yields its
    // keys.
    std::ranges::sort(other);
    for (const std::string& key : other) Skip(key, MergeKeyReason(key));
    if (auto it = file.find("rule-providers"); it != file.end() && it->is_object()) {
      for (const auto& [pname, provider] : it->items()) {
        // A provider that is not a map is stored as an empty one. Its name still counts as
        // declared, and ClashRuleSet judges it if a rule uses it.
        providers_[pname] = provider.is_object() ? provider : tree::Tree::object();
      }
    }
    // A null key is treated as absent and not reported; any other value that is not a list is
    // reported.
    auto list = [&](std::string_view key) -> const tree::Tree* {
      auto it = file.find(key);
      if (it == file.end() || it->is_null()) return nullptr;
      if (!it->is_array()) {
        Skip(std::string(key), "not a list");
        return nullptr;
      }
      return &*it;
    };
    // Proxies go before groups because Groups drops members that are not yet known, and a new
    // group may list a proxy from this same file.
    if (auto* l = list("prepend-proxies")) Proxies(*l, true);
    if (auto* l = list("append-proxies")) Proxies(*l, false);
    if (auto* l = list("prepend-proxy-groups")) Groups(*l, true);
    if (auto* l = list("append-proxy-groups")) Groups(*l, false);
    if (auto* l = list("prepend-rules")) raw_prepend_ = *l;
    if (auto* l = list("append-rules")) raw_append_ = *l;
    // Looks only for providers that no added rule mentions. Lines that fail to parse are passed
    // over quietly, since Finish will report them. A mention counts even if Finish later skips the
    // rule.
    if (!providers_.empty()) {
      std::set<std::string, std::less<>> used;
      for (const tree::Tree* l : {&raw_prepend_, &raw_append_}) {
        for (const tree::Tree& item : *l) {
          if (!item.is_string()) continue;
          auto r = ParseRule(item.get<std::string>());
          if (!r) continue;
          // Walk is used rather than a test of the outer type, so a RULE-SET inside a logical rule
          // such as AND counts as well.
          r->Walk([&](const Rule& c) {
            if (c.type == "RULE-SET") used.insert(c.value);
          });
        }
      }
      for (const auto& [pname, _] : providers_) {
        if (!used.contains(pname)) Skip("rule-provider " + pname, "no rule the file adds uses it");
      }
    }
    return Finish();
  }

 private:
  void Skip(std::string item, std::string reason) { out_.skipped.push_back({std::move(item), std::move(reason)}); }

  // This and the next two accessors create their part on first use. A part stays unset when
  // nothing was put in it, so call them only when there is something to store.
  OverrideNodes& NodesPart() {
    if (!out_.override_.nodes) out_.override_.nodes.emplace();
    return *out_.override_.nodes;
  }
  OverrideGroups& GroupsPart() {
    if (!out_.override_.groups) out_.override_.groups.emplace();
    return *out_.override_.groups;
  }
  OverrideRules& RulesPart() {
    if (!out_.override_.rules) out_.override_.rules.emplace();
    return *out_.override_.rules;
  }

  // Expects the folded spelling, since only DIRECT and REJECT are built in here. With no exists_
  // function nothing can be checked, and every name is accepted.
  bool Known(std::string_view name) const {
    return name == "DIRECT" || name == "REJECT" || added_.contains(name) || !exists_ || exists_(name);
  }

  // Adds the proxies as nodes and then lists their names in the main group, at the front or the
  // back as prepend says.
  void Proxies(const tree::Tree& list, bool prepend) {
    std::vector<std::string> names;
    for (const tree::Tree& item : list) {
      if (!item.is_object()) {
        Skip("proxy", "not a proxy");
        continue;
      }
      auto n = node::FromClash(item);
      if (!n) {
        Skip("proxy " + ClashText(item, "name"), n.error().message);
        continue;
      }
      if (added_.contains(n->name)) {
        Skip("proxy " + n->name, "duplicate name");
        continue;
      }
      // With no exists_ function no clash with the profile can be found and the proxy is added.
      // Duplicates within the file are still caught above.
      if (exists_ && exists_(n->name)) {
        Skip("proxy " + n->name, "a node or group by this name is already in the profile");
        continue;
      }
      // The name is recorded before the node is moved into the override further down.
      added_.insert(n->name);
      names.push_back(n->name);
      // Kept for Finish, because the dialer may be a proxy or group that comes later in the file.
      if (auto d = item.find("dialer-proxy"); d != item.end() && d->is_string() && !d->get<std::string>().empty()) {
        dialers_.emplace_back(n->name, Fold(d->get<std::string>()));
      }
      NodesPart().add.push_back(ProxyEntry{{}, std::move(*n)});
    }
    if (names.empty()) return;
    // The nodes are already in the override at this point; without a main group they only miss
    // being listed as members.
    if (main_.empty()) {
      Skip("proxies", "the profile has no select group to add them to (CVR adds them to the first one)");
      return;
    }
    MemberOps& ops = GroupsPart().members[main_];
    std::vector<std::string>& to = prepend ? ops.prepend : ops.append;
    // Appending keeps the file's order in both lists: proxies a and b under prepend give a prepend
    // list of a, b.
    to.insert(to.end(), names.begin(), names.end());
  }

  // Works in two passes. The first records every acceptable group name, the second filters the
  // members, so a group may list another that comes later in the same list.
  void Groups(const tree::Tree& list, bool prepend) {
    std::vector<std::pair<Group, std::vector<std::string>>> waiting;
    for (const tree::Tree& item : list) {
      if (!item.is_object()) {
        Skip("proxy group", "not a group");
        continue;
      }
      ConvertedGroup cg = ClashGroup(item);
      // Taken over before the name checks, so a group refused below can still leave its conversion
      // warnings in the report.
      for (auto& w : cg.warnings) out_.skipped.push_back(std::move(w));
      // Refers into cg.group, so it must not be read after that group is moved into waiting.
      const std::string& n = cg.group.name;
      // A missing name can arrive as the text "<nil>", so both forms count as nameless.
      if (n.empty() || n == "<nil>") {
        Skip("proxy group", "a group needs a name");
        continue;
      }
      if (added_.contains(n)) {
        Skip("group " + n, "duplicate name");
        continue;
      }
      if (exists_ && exists_(n)) {
        Skip("group " + n, "a group or node by this name is already in the profile; change that one's members instead");
        continue;
      }
      added_.insert(n);
      auto members = item.find("proxies");
      waiting.emplace_back(std::move(cg.group), members == item.end() ? std::vector<std::string>{}
                                                                     : StringList(*members));
    }
    for (auto& [g, members] : waiting) {
      for (const std::string& m : members) {
        std::string folded = Fold(m);
        if (Known(folded)) {
          g.proxies.push_back(std::move(folded));
        } else {
          Skip("group " + g.name, Sprintf("member %q dropped (not in this profile)", folded));
        }
      }
      // A select group placed in front could become the profile's first one and take over as the
      // main group, so it goes to the end with a note. Other types, such as url-test, really are
      // placed in front.
      if (prepend && g.type == "select") {
        Skip("group " + g.name,
             "added after the profile's groups rather than before them, so the main group stays as it is");
        GroupsPart().append.push_back(std::move(g));
      } else if (prepend) {
        GroupsPart().prepend.push_back(std::move(g));
      } else {
        GroupsPart().append.push_back(std::move(g));
      }
    }
  }

  // Makes sure a set named by a rule will exist. A provider is converted the first time a rule
  // needs it and then marked available, so two rules that use "ads" add one rule set. A failure is
  // not remembered, and each rule that hits it is reported.
  failure::Status RuleSet(const std::string& name) {
    if (available_.contains(name)) return failure::Ok();
    auto it = providers_.find(name);
    if (it == providers_.end()) return failure::Fail(Sprintf("rule set %q is not in this profile", name));
    ConvertedRuleSet rs = ClashRuleSet(name, it->second);
    if (rs.warning) return failure::Fail(Sprintf("rule-provider %q: %s", name, rs.warning->reason));
    available_.insert(name);
    out_.rule_sets.push_back(std::move(*rs.rule_set));
    return failure::Ok();
  }

  // Runs last, when added_ holds the names of all accepted proxies and groups, so dialers and
  // policies can refer to any of them.
  CVRImport Finish() {
    for (const auto& [proxy, dialer] : dialers_) {
      // Tested before Known, which would accept both of these names. The next branch also refuses
      // a proxy that dials through itself.
      if (dialer == "DIRECT" || dialer == "REJECT") {
        Skip("proxy " + proxy, Sprintf("dialer-proxy %s is not a proxy; dropped", dialer));
      } else if (dialer == proxy || !Known(dialer)) {
        Skip("proxy " + proxy, Sprintf("dialer-proxy %q is not in this profile; dropped", dialer));
      } else {
        NodesPart().via[proxy] = dialer;
      }
    }
    enum class Where { kPrepend, kAppend, kDelete };
    // Files for proxies or groups leave all three lists empty, and the loop then does nothing.
    for (auto [list, where] : {std::pair{&raw_prepend_, Where::kPrepend}, std::pair{&raw_append_, Where::kAppend},
                               std::pair{&raw_delete_, Where::kDelete}}) {
      for (const tree::Tree& item : *list) {
        if (!item.is_string()) {
          Skip("rule", "not a rule line");
          continue;
        }
        const std::string& line = item.get_ref<const std::string&>();
        auto r = ParseRule(line);
        if (!r) {
          Skip("rule " + line, r.error().message);
          continue;
        }
        // Applies to the delete list too, so an override neither adds a final rule nor removes the
        // profile's.
        if (r->type == "MATCH") {
          Skip("rule " + line, "the final MATCH rule stays the profile's own");
          continue;
        }
        // A deletion needs only a line that parses. It leaves before the policy and rule set
        // checks, which matter just for rules being added, and so it never pulls in a provider.
        if (where == Where::kDelete) {
          RulesPart().delete_.push_back(r->line);
          continue;
        }
        if (!Known(r->policy)) {
          Skip("rule " + line, Sprintf("policy %q is not in this profile", r->policy));
          continue;
        }
        // Walk has no early stop here, so once a set has failed the remaining calls return at once
        // and the first error is the one reported.
        std::optional<failure::Error> failed;
        r->Walk([&](const Rule& c) {
          if (failed || c.type != "RULE-SET") return;
          if (auto s = RuleSet(c.value); !s) failed = s.error();
        });
        if (failed) {
          Skip("rule " + line, failed->message);
          continue;
        }
        (where == Where::kPrepend ? RulesPart().prepend : RulesPart().append).push_back(r->line);
      }
    }
    return std::move(out_);
  }

  std::string main_;
  // A reference, not a copy: the function passed to the constructor must outlive the converter. It
  // may be empty, which turns off the checks against the profile.
  const NameExists& exists_;
  CVRImport out_;
  // Proxies and groups share this one set, so a new group cannot take the name of a new proxy.
  std::set<std::string, std::less<>> added_;
  // Rule sets that rules may use: those of the profile, plus each provider converted so far.
  std::set<std::string, std::less<>> available_;
  // Filled only by Merge. In a sequence file a rule can therefore use only rule sets the profile
  // already has.
  std::map<std::string, tree::Tree> providers_;
  tree::Tree raw_prepend_ = tree::Tree::array();
  tree::Tree raw_append_ = tree::Tree::array();
  tree::Tree raw_delete_ = tree::Tree::array();
  std::vector<std::pair<std::string, std::string>> dialers_;  // proxy, folded dialer, in the order added
};

}  // namespace

// The first line that is neither blank nor a // or # comment decides alone. A comment followed by
// "function main" is a script; a file that opens with "prepend:" is not, whatever comes later.
// With no such line the answer is false.
bool LooksLikeScript(std::string_view data) {
  std::size_t start = 0;
  while (start <= data.size()) {
    std::size_t end = data.find('\n', start);
    if (end == std::string_view::npos) end = data.size();
    const std::string_view line = text::TrimSpace(data.substr(start, end - start));
    // On the last line end equals the size, so this steps past it and ends the loop.
    start = end + 1;
    if (line.empty() || line.starts_with("//") || line.starts_with("#")) continue;
    return std::ranges::any_of(kScriptSigns, [&](std::string_view sign) { return line.starts_with(sign); });
  }
  return false;
}

// Goes by the first item that gives the kind away: a map with "server" means proxies, one with
// "proxies" or "use" means groups, and a string means rules. Maps without these keys are passed
// over.
std::string GuessSequence(const tree::Tree& file) {
  for (std::string_view key : {"prepend", "append"}) {
    auto it = file.find(key);
    if (it == file.end() || !it->is_array()) continue;
    for (const tree::Tree& item : *it) {
      if (item.is_object() && item.contains("server")) return "proxies";
      if (item.is_object() && (item.contains("proxies") || item.contains("use"))) return "groups";
      if (item.is_string()) return "rules";
    }
  }
  // Reached when prepend and append settle nothing. A comma in the first string marks a rule line;
  // a bare name could be a proxy or a group, so the result stays empty and the caller asks for the
  // kind.
  if (auto it = file.find("delete"); it != file.end() && it->is_array()) {
    for (const tree::Tree& item : *it) {
      if (!item.is_string()) continue;
      if (item.get_ref<const std::string&>().find(',') != std::string::npos) return "rules";
      break;
    }
  }
  return {};
}

// Returns an error only when the file or the kind as a whole is unusable; problems with single
// entries end up in the skipped list.
failure::Result<CVRImport> CVRToOverride(std::string_view data, std::string_view kind, std::string_view name,
                                         std::string_view scope, std::string_view main_group, const NameExists& exists,
                                         const std::vector<std::string>& rule_sets) {
  // Comes before the YAML reader so that a script gets this message and not a parse error.
  if (LooksLikeScript(data)) return failure::Fail("this is a CVR Script; Ostrel does not run scripts");
  auto doc = tree::ReadYAML(data);
  if (!doc) return failure::Fail(Sprintf("not a CVR override file: %s", doc.error().message));
  if (doc->is_null() || (doc->is_object() && doc->empty())) return failure::Fail("the file is empty");
  if (!doc->is_object()) {
    return failure::Fail(Sprintf("not a CVR override file: want a map of keys, not a %s", tree::KindName(*doc)));
  }
  std::string k(kind == "proxy-groups" ? std::string_view("groups") : kind);
  if (!k.empty() && std::ranges::find(kKinds, k) == kKinds.end()) {
    return failure::Fail(Sprintf("kind %q: want rules, proxies, groups, merge", std::string(kind)));
  }
  // The document is known to have at least one key here, so an empty map cannot pass as a sequence
  // file.
  const bool sequence = std::ranges::all_of(doc->items(), [](const auto& kv) {
    return kv.key() == "prepend" || kv.key() == "append" || kv.key() == "delete";
  });
  Converter conv(name, scope, main_group, exists, rule_sets);
  // Without a kind the keys decide. One key beyond prepend, append and delete makes it a Merge
  // file, so "prepend" next to "dns" goes to Merge, which reports both as unused.
  if (k.empty() || k == "merge") {
    if (!sequence) return conv.Merge(*doc);
    if (k == "merge") {
      return failure::Fail("this is a sequence file, not a Merge file; give its kind (rules, proxies or groups)");
    }
    k = GuessSequence(*doc);
    if (k.empty()) {
      return failure::Fail(
          "cannot tell whether this sequence file is for rules, proxies or proxy groups; give the kind");
    }
    return conv.Sequence(k, *doc);
  }
  // An explicit kind is binding: other keys are an error here and do not turn the file into a
  // Merge.
  if (!sequence) return failure::Fail(Sprintf("a %s sequence file has only prepend, append and delete", k));
  return conv.Sequence(k, *doc);
}

}  // namespace ostrel::profile
