/*
 * Turns a command's arguments into typed flag values and checks them against the values a flag
 * allows. A FlagSet keeps one cell per defined flag, a map of shared names and the names that were
 * typed. Define and Share fill the first two, Parse overwrites cells from the arguments and hands
 * back what follows the flags, and Fill passes the result to an Env. OnOffArgs has to run on the
 * arguments before Parse, since it rewrites forms that Parse would reject or read differently.
 * CheckEnums and SplitEnumLists work on the Env, so they come after Fill.
 */
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "internal/cli/dispatch.h"
#include "internal/cli/output.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"

namespace ostrel::cli {

namespace {

// Setting bit 0x20 maps A-Z onto a-z. Other characters may change too, but none of them lands on a
// letter, so comparing the result with letters is sound.
char Lower(char c) { return static_cast<char>(c | 0x20); }

// "_" only between digits (or after a base prefix), never last.
bool UnderscoreOK(std::string_view s) {
  // Holds the kind of the last character seen: '^' at the start, '0' for a digit, '_' for an
  // underscore, '!' for anything else.
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    // A base prefix counts as a digit, which is what lets "0x_ff" through while "_1" fails.
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

constexpr std::string_view kParseError = "parse error";
constexpr std::string_view kRangeError = "value out of range";

}  // namespace

// Reads an optional sign, picks the base from the prefix, then gathers the magnitude unsigned and
// applies the sign last. A bare leading zero means octal, so "010" is 8 and "08" is an error. The
// original text is kept in s0 because the underscore check needs the prefix that s loses.
std::expected<std::int64_t, std::string> ParseFlagInt(std::string_view s0) {
  std::string_view s = s0;
  if (s.empty()) return std::unexpected(std::string(kParseError));
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return std::unexpected(std::string(kParseError));
  }
  unsigned base = 10;
  if (s[0] == '0') {
    // At least three characters are required, so a prefix without digits falls to the octal case:
    // "0x" leaves "x", which is no octal digit and gives a parse error.
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  std::uint64_t n = 0;
  bool underscores = false;
  bool overflow = false;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      // Letters up to z become 10 to 35, and the test against the base then rejects those that
      // don't fit: "abc" in base 10 fails because a is 10.
      d = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      return std::unexpected(std::string(kParseError));
    }
    if (d >= base) return std::unexpected(std::string(kParseError));
    // Scanning goes on after an overflow so that a bad character further along is still reported
    // as a parse error rather than a range error.
    if (overflow) continue;
    // Rearranged from n * base + d > max, so the test itself cannot wrap around.
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / base) {
      overflow = true;
      continue;
    }
    n = n * base + d;
  }
  if (underscores && !UnderscoreOK(s0)) return std::unexpected(std::string(kParseError));
  // 2^63 is one more than the largest positive result but exactly the magnitude of the smallest
  // negative one, hence the different comparisons for the two signs.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  if (overflow || (!negative && n >= kLimit) || (negative && n > kLimit)) {
    return std::unexpected(std::string(kRangeError));
  }
  // The magnitude 2^63 has no positive int64 form to negate, so the minimum is returned directly.
  if (negative) return n == kLimit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(n);
  return static_cast<std::int64_t>(n);
}

std::expected<bool, std::string> ParseFlagBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::unexpected(std::string(kParseError));
}

// Defining a name again replaces its cell. A default that does not read as an integer, the empty
// one included, becomes 0. Lists and on-off flags ignore their default and start empty.
void FlagSet::Define(const std::string& name, FlagKind kind, const std::string& default_value) {
  Env::Cell cell;
  cell.kind = kind;
  switch (kind) {
    case FlagKind::kString: cell.text = default_value; break;
    case FlagKind::kInt: {
      auto n = ParseFlagInt(default_value);
      cell.number = n ? *n : 0;
      break;
    }
    case FlagKind::kBool: cell.on = default_value == "true"; break;
    case FlagKind::kStrings:
    case FlagKind::kOnOff: break;
  }
  cells_.insert_or_assign(name, std::move(cell));
}

// Sharing goes one step: the target must be a defined flag, not another shared name, or the
// lookups in cell and Fill throw.
void FlagSet::Share(const std::string& other, const std::string& name) { shared_[other] = name; }

const Env::Cell& FlagSet::cell(const std::string& name) const {
  auto s = shared_.find(name);
  return cells_.at(s == shared_.end() ? name : s->second);
}

// Stops at the first argument that isn't a flag, so flags after a bare word are returned as
// positionals. On an error, the values stored by earlier arguments stay in the set.
std::expected<std::vector<std::string>, std::string> FlagSet::Parse(const std::vector<std::string>& args) {
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // An empty argument and a lone "-" are too short to be flags and count as positionals.
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {
        ++i;  // "--" ends the flags and is dropped
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return std::unexpected("bad flag syntax: " + s);
    // From here i points past the flag, at the argument that may be its value.
    ++i;
    bool has_value = false;
    std::string value;
    // Splits at the first '=', so later ones belong to the value. has_value tells "--b=" from
    // "--b": the former has an empty value, which is an error, and the latter switches the flag
    // on.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    const auto target = shared_.contains(name) ? shared_.at(name) : name;
    auto it = cells_.find(target);
    if (it == cells_.end()) return std::unexpected("flag provided but not defined: -" + name);
    Env::Cell& c = it->second;
    // These kinds take a value only through '='. In "--b false" the flag is turned on and "false"
    // ends the parse as a positional.
    if (c.kind == FlagKind::kBool || c.kind == FlagKind::kOnOff) {
      if (has_value) {
        auto b = ParseFlagBool(value);
        if (!b) {
          const std::string why = c.kind == FlagKind::kOnOff ? "want true or false" : b.error();
          return std::unexpected(strfmt::Sprintf("invalid boolean value %q for -%s: %s", value, name, why));
        }
        c.on = *b;
        // The text mirrors the switch so that an on-off flag has three states: "true", "false"
        // and, when not given, empty.
        if (c.kind == FlagKind::kOnOff) c.text = *b ? "true" : "false";
      } else {
        c.on = true;
        if (c.kind == FlagKind::kOnOff) c.text = "true";
      }
    } else {
      if (!has_value) {
        if (i >= args.size()) return std::unexpected("flag needs an argument: -" + name);
        value = args[i++];
      }
      switch (c.kind) {
        case FlagKind::kString: c.text = value; break;
        case FlagKind::kStrings: c.list.push_back(value); break;
        case FlagKind::kInt: {
          auto n = ParseFlagInt(value);
          if (!n) {
            return std::unexpected(strfmt::Sprintf("invalid value %q for flag -%s: %s", value, name, n.error()));
          }
          c.number = *n;
          break;
        }
        default: break;
      }
    }
    // Recorded after the value was accepted and under the name as typed, so "-h" shared with
    // "help" records "h".
    given_.insert(name);
  }
  return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
}

// Shared names are defined with their target's cell, so a value can be read under either name.
// Given marks carry over the typed names, which keeps defaults apart from values the user set.
void FlagSet::Fill(Env& env) const {
  for (const auto& [name, c] : cells_) env.Define(name, c);
  for (const auto& [other, name] : shared_) env.Define(other, cells_.at(name));
  for (const auto& name : given_) env.MarkGiven(name);
}

// Rewrites on-off flags into the "--x=value" form that Parse understands: "--no-x" becomes
// "--x=false", and "--x F" becomes "--x=F". Everything else passes through in order.
std::vector<std::string> OnOffArgs(const Command& row, std::vector<std::string> args) {
  // The transparent comparator allows the lookup by string_view below.
  std::set<std::string, std::less<>> names;
  for (const auto& f : row.flags) {
    if (f.kind == FlagKind::kOnOff) names.insert(f.name);
  }
  if (names.empty()) return args;
  std::vector<std::string> out;
  out.reserve(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      // Copies the "--" as well, because Parse still needs it to end the flags.
      out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    if (a.empty() || a[0] != '-') {
      out.push_back(a);
      continue;
    }
    const std::string n = a.substr(a.find_first_not_of('-') == std::string::npos ? a.size() : a.find_first_not_of('-'));
    if (n.find('=') != std::string::npos) {
      out.push_back(a);
      continue;
    }
    if (n.starts_with("no-") && names.contains(std::string_view(n).substr(3))) {
      out.push_back("--" + n.substr(3) + "=false");
      continue;
    }
    // The next word is taken only when it reads as a boolean. In "--x maybe" both stay as they
    // are, so x is on and "maybe" is left as a positional.
    if (names.contains(n) && i + 1 < args.size() && ParseFlagBool(args[i + 1])) {
      out.push_back("--" + n + "=" + args[i + 1]);
      ++i;
      continue;
    }
    out.push_back(a);
  }
  return out;
}

// Reports the first bad value in the order of the row's flags. Flags that were not given are
// skipped, so a default outside the list passes.
api::Result<void> CheckEnums(const Command& row, const Env& env) {
  for (const auto& f : row.flags) {
    if (f.enum_values.empty() || !env.Has(f.name)) continue;
    std::vector<std::string> values;
    // A single string is compared whole, while each entry of a list flag is split first, so "a,b"
    // can pass for a list but not for a string.
    if (f.kind == FlagKind::kString) {
      values.push_back(env.Str(f.name));
    } else if (f.kind == FlagKind::kStrings) {
      for (const auto& v : env.Strs(f.name)) {
        for (auto& piece : text::SplitAll(v)) values.push_back(std::move(piece));
      }
    }
    for (const auto& raw : values) {
      const std::string v(text::TrimSpace(raw));
      // Blank values and blank pieces between separators are accepted.
      if (v.empty()) continue;
      bool ok = false;
      for (const auto& e : f.enum_values) ok = ok || e == v;
      if (ok) continue;
      return std::unexpected(BadRequest(strfmt::Sprintf("--%s %q: want %s", f.name, v, text::Join(f.enum_values, ", ")),
                                        strfmt::Sprintf("--%s takes %s", f.name, text::Join(f.enum_values, "|"))));
    }
  }
  return {};
}

// Makes each piece of an enum list its own entry. List flags without enum values keep their
// entries as typed, separators included.
void SplitEnumLists(const Command& row, Env& env) {
  for (const auto& f : row.flags) {
    if (f.enum_values.empty() || f.kind != FlagKind::kStrings || !env.Has(f.name)) continue;
    Env::Cell cell;
    cell.kind = FlagKind::kStrings;
    for (const auto& v : env.Strs(f.name)) {
      for (auto& piece : text::SplitList(v)) cell.list.push_back(std::move(piece));
    }
    // The new cell is built aside and defined after the loop, so the list being walked isn't
    // replaced under it.
    env.Define(f.name, std::move(cell));
  }
}

}  // namespace ostrel::cli
