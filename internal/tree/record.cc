/*
 * Reads tree scalars into C++ strings, bools, doubles and integers, and builds the failure
 * messages for values that do not fit. The readers switch on the kind of the tree node, and
 * numbers held as text go through two local parsers. A null node succeeds without touching the
 * output, so a default set by the caller survives. On failure the linked Path is rendered to text,
 * Describe adds the offending value, and the string overload of PathError joins the pieces. No
 * state is kept between calls.
 */
#include "internal/tree/record.h"

#include <cxxabi.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "internal/strfmt/format.h"
#include "internal/text/text.h"

namespace ostrel::tree {
namespace {

using internal::Path;

// Supplies the <value> part of "cannot read <value> as <what>". Scalars show kind and content,
// while null, lists and maps fall to the default and show their kind alone, so a large subtree
// never ends up inside a message.
std::string Describe(const Tree& t) {
  switch (t.type()) {
    case Tree::value_t::string: return "string " + strfmt::Quote(t.get_ref<const std::string&>());
    case Tree::value_t::number_integer: return "int " + std::to_string(t.get<std::int64_t>());
    case Tree::value_t::number_unsigned: return "int " + std::to_string(t.get<std::uint64_t>());
    case Tree::value_t::number_float: return "float64 " + strfmt::FormatFloat(t.get<double>());
    case Tree::value_t::boolean: return t.get<bool>() ? "bool true" : "bool false";
    default: return std::string(KindName(t));
  }
}

// An integer literal as YAML writes them: optional sign, then decimal digits,
// or 0x / 0o / 0b digits; "_" may separate digits.
struct Literal {
  bool ok = false;
  bool negative = false;
  // Set when the digits exceed uint64. `magnitude` is then meaningless, so callers must test
  // `overflow` before using it.
  bool overflow = false;
  std::uint64_t magnitude = 0;
};

// Works on sign and magnitude apart, so one pass covers both INT64_MIN and UINT64_MAX. Any stray
// character returns early with `ok` still false.
Literal ParseIntegerLiteral(std::string_view s) {
  Literal lit;
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) {
    lit.negative = s[i] == '-';
    ++i;
  }
  unsigned base = 10;
  // A prefix needs at least one character after it, so a bare "0x" stays in base 10 and fails at
  // the 'x'. A leading zero alone does not mean octal: "010" reads as 10.
  if (s.size() - i > 2 && s[i] == '0') {
    const char p = s[i + 1];
    if (p == 'x' || p == 'X') base = 16;
    if (p == 'o' || p == 'O') base = 8;
    if (p == 'b' || p == 'B') base = 2;
    if (base != 10) i += 2;
  }
  std::size_t digits = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    // A separator counts only after a first digit and before the last character. "1_000" is 1000,
    // but "_1", "1_" and "0x_f" fall through to the rejection below.
    if (c == '_' && digits > 0 && i + 1 < s.size()) continue;
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return lit;
    }
    // Letters are decoded whatever the base, and this refuses those too large for it: in "1a" the
    // 'a' gives 10, which is not below base 10.
    if (d >= base) return lit;
    ++digits;
    // Tests before multiplying, since unsigned arithmetic would wrap silently. With
    // 1844674407370955161 read so far in base 10, a next digit 5 gives exactly the uint64 maximum
    // and passes, while 6 lowers the bound to 1844674407370955160 and sets `overflow`. The loop
    // carries on, so a bad character further along still makes the text no integer rather than one
    // out of range.
    if (lit.magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / base) {
      lit.overflow = true;
    } else {
      lit.magnitude = lit.magnitude * base + d;
    }
  }
  lit.ok = digits > 0;
  return lit;
}

// `min` is signed and `max` unsigned so that the limits of every 64-bit type can be printed, from
// INT64_MIN up to UINT64_MAX.
failure::Status OutOfRange(const Path& p, std::string_view number, std::int64_t min, std::uint64_t max) {
  return failure::Fail(internal::PathError(p, std::string(number) + " is out of range (" +
                                                  std::to_string(min) + " to " + std::to_string(max) + ")"));
}

// A float in the forms YAML reads: decimal with optional fraction and
// exponent, .inf, .nan.
bool ParseFloatText(std::string_view s, double& out) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (text::AsciiEqualFold(body, ".inf")) {
    out = neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return true;
  }
  if (text::AsciiEqualFold(body, ".nan")) {
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  // `out` is written only where true is returned, which lets ReadDouble report a failure without
  // having disturbed the caller's value.
  if (body.empty()) return false;
  std::string clean;
  clean.reserve(body.size());
  bool digit = false;
  for (char c : body) {
    if (c == '_') continue;
    if (c >= '0' && c <= '9') digit = true;
    // std::from_chars would itself take the words "inf" and "nan". Refusing their letters here
    // leaves the dotted YAML forms above as the only spelling.
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '-' || c == '+')) return false;
    clean.push_back(c);
  }
  if (!digit) return false;
  double v;
  auto r = std::from_chars(clean.data(), clean.data() + clean.size(), v);
  // The whole text must be used up: "1.2.3" stops after "1.2" and is refused. A value beyond
  // double, such as "1e999", sets `ec` and is refused too.
  if (r.ec != std::errc() || r.ptr != clean.data() + clean.size()) return false;
  out = neg ? -v : v;
  return true;
}

// Makes the type name for strict-mode messages: "ostrel::node::Node" loses its 8-character prefix
// and becomes "node.Node". If demangling fails, the raw name from type_info is used instead. The
// demangler allocates with malloc, hence std::free as the deleter.
std::string TypeName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && demangled ? std::string(demangled.get()) : std::string(type.name());
  if (name.starts_with("ostrel::")) name.erase(0, 8);
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == ':' && i + 1 < name.size() && name[i + 1] == ':') {
      out.push_back('.');
      ++i;
    } else {
      out.push_back(name[i]);
    }
  }
  return out;
}

}  // namespace

failure::Error PathError(std::string_view path, std::string_view message) {
  failure::Error e;
  if (path.empty()) {
    e.message = std::string(message);
  } else {
    e.message.reserve(path.size() + 2 + message.size());
    e.message.append(path).append(": ").append(message);
  }
  return e;
}

failure::Error CannotRead(std::string_view path, const Tree& value, std::string_view what) {
  return PathError(path, "cannot read " + Describe(value) + " as " + std::string(what));
}

namespace internal {

// Parent links run from leaf to root, so they are collected first and then written in reverse.
// Root "", key "proxies", index 2 and key "port" give "proxies[2].port". The dot is skipped while
// the text is empty, so a path without a prefix does not start with one.
std::string RenderPath(const Path& p) {
  std::vector<const Path*> chain;
  for (const Path* q = &p; q != nullptr; q = q->parent) chain.push_back(q);
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const Path& q = **it;
    switch (q.kind) {
      case Path::Kind::kRoot: out.append(q.text); break;
      case Path::Kind::kKey:
        if (!out.empty()) out.push_back('.');
        out.append(q.text);
        break;
      case Path::Kind::kIndex:
        out.push_back('[');
        out.append(std::to_string(q.index));
        out.push_back(']');
        break;
    }
  }
  return out;
}

failure::Error PathError(const Path& p, std::string_view message) {
  // The tree:: qualifier is needed: inside `internal` the plain name finds the overload taking a
  // Path, not the one taking text.
  return tree::PathError(RenderPath(p), message);
}

failure::Error CannotRead(const Path& p, const Tree& value, std::string_view what) {
  return tree::CannotRead(RenderPath(p), value, what);
}

// `p` is the path of the record holding the key, not of the key itself, which is named in the
// message.
failure::Error UnknownField(const Path& p, std::string_view key, const std::type_info& type) {
  return PathError(p, "field " + std::string(key) + " not found in type " + TypeName(type));
}

// Any scalar is accepted and turned into text, so an unquoted 8080 or true can fill a string
// field. Lists and maps fail.
failure::Status ReadString(const Tree& t, std::string& out, const Path& p) {
  switch (t.type()) {
    case Tree::value_t::string: out = t.get_ref<const std::string&>(); return failure::Ok();
    case Tree::value_t::number_integer: out = std::to_string(t.get<std::int64_t>()); return failure::Ok();
    case Tree::value_t::number_unsigned: out = std::to_string(t.get<std::uint64_t>()); return failure::Ok();
    case Tree::value_t::number_float: out = FloatText(t.get<double>()); return failure::Ok();
    case Tree::value_t::boolean: out = t.get<bool>() ? "true" : "false"; return failure::Ok();
    case Tree::value_t::null: return failure::Ok();
    default: return failure::Fail(CannotRead(p, t, "a string"));
  }
}

failure::Status ReadBool(const Tree& t, bool& out, const Path& p) {
  if (t.is_null()) return failure::Ok();
  if (t.is_boolean()) {
    out = t.get<bool>();
    return failure::Ok();
  }
  if (t.is_string()) {
    const std::string& s = t.get_ref<const std::string&>();
    // Words match whole and without regard to case: "Yes" is true, "y" is refused. Numbers are
    // refused as well, so 1 does not count as true.
    for (std::string_view w : {"true", "yes", "on"}) {
      if (text::AsciiEqualFold(s, w)) {
        out = true;
        return failure::Ok();
      }
    }
    for (std::string_view w : {"false", "no", "off"}) {
      if (text::AsciiEqualFold(s, w)) {
        out = false;
        return failure::Ok();
      }
    }
  }
  return failure::Fail(CannotRead(p, t, "a bool"));
}

failure::Status ReadDouble(const Tree& t, double& out, const Path& p) {
  switch (t.type()) {
    case Tree::value_t::null: return failure::Ok();
    case Tree::value_t::number_float: out = t.get<double>(); return failure::Ok();
    case Tree::value_t::number_integer:
      out = static_cast<double>(t.get<std::int64_t>());
      return failure::Ok();
    case Tree::value_t::number_unsigned:
      out = static_cast<double>(t.get<std::uint64_t>());
      return failure::Ok();
    case Tree::value_t::string:
      // Text that does not parse falls through to the same error as a list or map.
      if (ParseFloatText(t.get_ref<const std::string&>(), out)) return failure::Ok();
      [[fallthrough]];
    default: return failure::Fail(CannotRead(p, t, "a number"));
  }
}

// Reduces every accepted kind to a sign and a magnitude, then checks the range once for all of
// them. On null it returns success with `s` and `u` unwritten, so the caller has to test for null
// before copying either.
failure::Status ReadInteger(const Tree& t, bool is_signed, std::int64_t min, std::uint64_t max,
                            std::int64_t& s, std::uint64_t& u, const Path& p) {
  bool negative = false;
  std::uint64_t magnitude = 0;
  std::string number;
  switch (t.type()) {
    case Tree::value_t::null: return failure::Ok();
    case Tree::value_t::number_integer: {
      const std::int64_t v = t.get<std::int64_t>();
      negative = v < 0;
      // Negating INT64_MIN directly would overflow. Adding 1 first keeps it in range: -5 goes to
      // -4, then 4, then 5.
      magnitude = negative ? static_cast<std::uint64_t>(-(v + 1)) + 1 : static_cast<std::uint64_t>(v);
      break;
    }
    case Tree::value_t::number_unsigned: magnitude = t.get<std::uint64_t>(); break;
    case Tree::value_t::number_float: {
      const double d = t.get<double>();
      // A float counts as an integer only without a fraction: 3.0 passes, 3.5, .inf and .nan do
      // not.
      if (!std::isfinite(d) || std::trunc(d) != d) return failure::Fail(CannotRead(p, t, "an integer"));
      // Casting a double outside the target's range is undefined, so this must come before the
      // conversions. The upper test is >= 2^64 because UINT64_MAX has no exact double.
      if (d < -9223372036854775808.0 || d >= 18446744073709551616.0) {
        return OutOfRange(p, strfmt::FormatFloat(d), min, max);
      }
      negative = d < 0;
      magnitude = negative ? static_cast<std::uint64_t>(-(d + 1)) + 1 : static_cast<std::uint64_t>(d);
      if (negative && d > -1) {  // -0
        negative = false;
        magnitude = 0;
      }
      number = strfmt::FormatFloat(d);
      break;
    }
    case Tree::value_t::string: {
      const std::string& text = t.get_ref<const std::string&>();
      const Literal lit = ParseIntegerLiteral(text);
      if (!lit.ok) return failure::Fail(CannotRead(p, t, "an integer"));
      if (lit.overflow) return OutOfRange(p, text, min, max);
      // "-0" is treated as plain zero, so unsigned targets accept it.
      negative = lit.negative && lit.magnitude != 0;
      magnitude = lit.magnitude;
      number = text;
      break;
    }
    default: return failure::Fail(CannotRead(p, t, "an integer"));
  }
  // Floats and text have already set `number`, so a range error quotes text such as "0x1FF" as it
  // was written.
  if (number.empty()) number = (negative ? "-" : "") + std::to_string(magnitude);
  if (negative) {
    // min is at least INT64_MIN, so its magnitude fits in uint64.
    const std::uint64_t limit = min < 0 ? static_cast<std::uint64_t>(-(min + 1)) + 1 : 0;
    if (!is_signed || magnitude > limit) return OutOfRange(p, number, min, max);
    // Again avoids negating a value int64 cannot hold: magnitude 128 becomes -127 - 1 = -128.
    s = magnitude == 0 ? 0 : -static_cast<std::int64_t>(magnitude - 1) - 1;
    return failure::Ok();
  }
  if (magnitude > max) return OutOfRange(p, number, min, max);
  if (is_signed) {
    s = static_cast<std::int64_t>(magnitude);
  } else {
    u = magnitude;
  }
  return failure::Ok();
}

}  // namespace internal
}  // namespace ostrel::tree
