/*
 * Turns command results and errors into what the user sees: indented JSON, the text of a change,
 * error messages and exit codes. A value that holds raw JSON text is parsed by RawReader into a
 * tree of RawNode and written again by WriteRaw, which sorts the keys without passing decimal
 * numbers through a double. Other values go through tree::WriteJSON, and both ways share
 * UnescapeHTML so that <, > and & look the same. Output to a descriptor ends in WriteAll.
 */
#include "internal/cli/output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "internal/strfmt/format.h"
#include "internal/tree/record.h"
#include "internal/tree/tree.h"

namespace ostrel::cli {

// Invalid and conflict share status 5, and a code that is not in the table gives 1, the same as an
// internal error.
int ExitCode(std::string_view code) {
  static constexpr std::pair<std::string_view, int> kCodes[] = {
      {api::kInternal, 1}, {api::kBadRequest, 2}, {api::kNotFound, 3},    {api::kUnauthorized, 4},
      {api::kInvalid, 5},  {api::kConflict, 5},   {api::kUnavailable, 6}, {api::kUnsupported, 7},
  };
  for (const auto& [c, status] : kCodes) {
    if (c == code) return status;
  }
  return 1;
}

// Tests for a character device, so pipes and regular files give false while /dev/null gives true.
// A negative or closed descriptor gives false.
bool IsTerminal(int fd) {
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return false;
  return S_ISCHR(st.st_mode);
}

namespace {

// JSON text as tree::WriteJSON writes it, with its \u003c, \u003e and
// \u0026 escapes turned back into the characters. Backslashes occur only
// inside strings, so a left-to-right walk over escape pairs is exact.
std::string UnescapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out.push_back(s[i]);
      continue;
    }
    // Six characters are needed in all: the backslash, the "u" and four digits.
    if (s[i + 1] == 'u' && i + 6 <= s.size()) {
      const std::string_view hex = s.substr(i + 2, 4);
      char c = 0;
      if (hex == "003c") c = '<';
      if (hex == "003e") c = '>';
      if (hex == "0026") c = '&';
      if (c != 0) {
        out.push_back(c);
        // Five here and one from the loop step over the whole escape.
        i += 5;
        continue;
      }
    }
    out.push_back(s[i]);
    out.push_back(s[i + 1]);
    ++i;
  }
  return out;
}

void AppendString(std::string& out, std::string_view s) {
  std::string quoted;
  tree::AppendJSONString(quoted, s);
  out += UnescapeHTML(quoted);
}

// A JSON value read from text with its numbers kept as written.
struct RawNode {
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };
  Type type = Type::kNull;
  std::string text;               // number or string; "true"/"false"
  // keys[i] names items[i], so both lists must grow together; for an array this one stays empty.
  std::vector<std::string> keys;  // object
  std::vector<RawNode> items;     // array elements or object values
};

// Receives the parser's events and builds the tree without recursion. Containers still open lie on
// stack_, innermost last, and a finished value is put into the top one or becomes the root.
// Returning false from a handler stops the parse.
class RawReader {
 public:
  using json = nlohmann::json;

  bool null() { return Put(RawNode{}); }
  bool boolean(bool v) { return Put(RawNode{RawNode::Type::kBool, v ? "true" : "false", {}, {}}); }
  bool number_integer(json::number_integer_t v) { return Put(Number(std::to_string(v))); }
  bool number_unsigned(json::number_unsigned_t v) { return Put(Number(std::to_string(v))); }
  // Keeps the source text instead of the double, so 1.0 or 1e3 is not rewritten and no digits are
  // lost. Integers too large for 64 bits arrive here too.
  bool number_float(json::number_float_t, const json::string_t& s) { return Put(Number(s)); }
  bool string(json::string_t& s) { return Put(RawNode{RawNode::Type::kString, std::move(s), {}, {}}); }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return Open(RawNode::Type::kObject); }
  bool key(json::string_t& k) {
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(RawNode::Type::kArray); }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  // Moves the tree out, so it can be taken once.
  RawNode TakeRoot() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  static RawNode Number(std::string s) { return RawNode{RawNode::Type::kNumber, std::move(s), {}, {}}; }

  bool Put(RawNode n) {
    if (stack_.empty()) {
      root_ = std::move(n);
      return true;
    }
    RawNode& top = stack_.back();
    if (top.type == RawNode::Type::kObject) top.keys.push_back(std::move(pending_key_));
    top.items.push_back(std::move(n));
    return true;
  }
  // The members of a new container will overwrite pending_key_, so the container's own key is set
  // aside first. Arrays' children and the root push an empty key, which keeps open_keys_ as long
  // as stack_.
  bool Open(RawNode::Type t) {
    RawNode n;
    n.type = t;
    if (!stack_.empty() && stack_.back().type == RawNode::Type::kObject) {
      open_keys_.push_back(std::move(pending_key_));
    } else {
      open_keys_.emplace_back();
    }
    stack_.push_back(std::move(n));
    return true;
  }
  // The container leaves the stack before Put, so that Put sees its parent. In {"a":{"b":1}} the
  // inner object used up "b"; "a" is restored here and names it in the outer one.
  bool Close() {
    RawNode n = std::move(stack_.back());
    stack_.pop_back();
    pending_key_ = std::move(open_keys_.back());
    open_keys_.pop_back();
    return Put(std::move(n));
  }

  RawNode root_;
  std::vector<RawNode> stack_;
  std::vector<std::string> open_keys_;
  std::string pending_key_;
  std::string error_;
};

void NewLine(std::string& out, int level) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(level) * 2, ' ');
}

// Writes the node indented, object keys in byte order (the last of equal
// keys wins, as a map decode keeps it).
void WriteRaw(std::string& out, const RawNode& n, int level) {
  switch (n.type) {
    case RawNode::Type::kNull: out += "null"; return;
    case RawNode::Type::kBool:
    case RawNode::Type::kNumber: out += n.text; return;
    case RawNode::Type::kString: AppendString(out, n.text); return;
    case RawNode::Type::kArray: {
      if (n.items.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      for (std::size_t i = 0; i < n.items.size(); ++i) {
        if (i > 0) out.push_back(',');
        NewLine(out, level + 1);
        WriteRaw(out, n.items[i], level + 1);
      }
      NewLine(out, level);
      out.push_back(']');
      return;
    }
    case RawNode::Type::kObject: {
      // Sorts positions instead of the nodes, since keys and items are separate lists and `n` is
      // const.
      std::vector<std::size_t> order(n.keys.size());
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return n.keys[a] < n.keys[b]; });
      std::vector<std::size_t> kept;
      for (std::size_t i = 0; i < order.size(); ++i) {
        // The stable sort leaves equal keys in source order, so skipping each one that has an
        // equal successor keeps the last. {"b":1,"a":2,"a":3} gives the order 1, 2, 0, drops 1,
        // and writes a: 3, then b: 1.
        if (i + 1 < order.size() && n.keys[order[i]] == n.keys[order[i + 1]]) continue;
        kept.push_back(order[i]);
      }
      if (kept.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) out.push_back(',');
        NewLine(out, level + 1);
        AppendString(out, n.keys[kept[i]]);
        out += ": ";
        WriteRaw(out, n.items[kept[i]], level + 1);
      }
      NewLine(out, level);
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

api::Result<std::string> FormatJSON(const Value& v) {
  if (!v.raw()) return UnescapeHTML(tree::WriteJSON(v.json(), 2)) + "\n";
  const std::string& text = v.text();
  // A blank raw answer is shown as null, because the parser would refuse empty input.
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return std::string("null\n");
  RawReader reader;
  // The final true makes the parse strict: text after the first JSON value is an error.
  const bool ok = nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json, true);
  if (!ok) {
    return std::unexpected(api::NewError(api::kInternal, "the answer is not JSON: " + reader.error()));
  }
  std::string out;
  WriteRaw(out, reader.TakeRoot(), 0);
  out.push_back('\n');
  return out;
}

void WriteJSON(int fd, const Value& v) {
  if (auto text = FormatJSON(v)) WriteAll(fd, *text);
}

int Fail(int fd, bool json, const api::Error& error) {
  api::Error e = error;
  // Filled in before printing, so the JSON output and the exit status agree: an error without a
  // code shows as internal and returns 1.
  if (e.code.empty()) e.code = std::string(api::kInternal);
  if (json) {
    WriteAll(fd, api::JSON(e) + "\n");
  } else {
    std::string out = "error: " + e.message + "\n";
    for (const auto& d : e.details) out += "  - " + d + "\n";
    if (!e.suggestion.empty()) out += "hint: " + e.suggestion + "\n";
    WriteAll(fd, out);
  }
  return ExitCode(e.code);
}

void HumanChange(std::string& out, const Value& v) {
  tree::Tree t = v.json();
  // Raw text is parsed here; if that fails, `t` keeps the value from json() and the decode below
  // decides.
  if (v.raw()) {
    auto read = tree::ReadJSON(v.text());
    if (read) t = std::move(*read);
  }
  api::Change c;
  if (!tree::DecodeInto(t, c)) {
    // Not the shape of a change: its JSON rather than a wrong text.
    if (auto text = FormatJSON(v)) out += *text;
    return;
  }
  if (c.dry_run) out += "[dry-run] ";
  out += c.summary;
  if (c.reloaded) out += " (core reloaded)";
  out += "\n";
  if (!c.backup_id.empty()) {
    out += strfmt::Sprintf(
        "  recovery point %s saved first; to undo: ostrel profile restore --backup %s --expect-revision %s, then "
        "--apply --preview <id>\n",
        c.backup_id, c.backup_id, c.revision);
  }
  for (const auto& item : c.changes) {
    // An action not listed here leaves the mark empty, and the item is still printed.
    std::string_view mark;
    if (item.action == "add") mark = "+";
    if (item.action == "remove") mark = "-";
    if (item.action == "update") mark = "~";
    if (item.action == "move") mark = "↕";
    std::string kind = item.kind;
    // Makes the kind readable: an added "proxy_group" named "auto" prints as "+ proxy group auto",
    // indented by two spaces.
    std::replace(kind.begin(), kind.end(), '_', ' ');
    out += "  ";
    out += mark;
    out += " " + kind + " " + item.name + "\n";
  }
  if (c.changes_more > 0) out += strfmt::Sprintf("  … %d more\n", c.changes_more);
  for (const auto& w : c.warnings) out += "warning: " + w + "\n";
}

api::Error BadRequest(std::string message, std::string suggestion) {
  return api::NewError(api::kBadRequest, std::move(message), std::move(suggestion));
}

api::Error Unsupported(std::string_view command) {
  return api::NewError(api::kUnsupported, strfmt::Sprintf("%s is not available in this build yet", command));
}

// A write may take only part of the text, so the rest is sent in the next round, and one
// interrupted by a signal is repeated. Any other failure ends the loop without a report to the
// caller.
void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace ostrel::cli
