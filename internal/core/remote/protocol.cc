/*
 * Turns the parser's events for one JSON body into writes on a typed value, and folds key names
 * for bodies that are read through the tree. DirectReader keeps a stack of open containers: each
 * value takes a slot (a target and its function table) from the innermost one, or the root when
 * none is open, and calls the function for its JSON kind. One false answer ends the parse, and the
 * body is then read again through the tree.
 */
#include "internal/core/remote/protocol.h"

#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/b64/b64.h"
#include "internal/text/text.h"

namespace ostrel::remote::internal {

// With the key "id", {"ID":1,"id":2} becomes {"id":2}: the first pass moves the exact key, the
// second finds "id" taken and drops "ID". Unknown keys are kept under their own names.
void FoldObject(tree::Tree& t, std::initializer_list<std::string_view> keys) {
  if (!t.is_object()) return;
  bool differs = false;
  for (const auto& [k, v] : t.items()) {
    bool exact = false;
    for (auto key : keys) exact = exact || key == k;
    if (!exact) {
      differs = true;
      break;
    }
  }
  if (!differs) return;
  tree::Tree out = tree::Tree::object();
  // Exact keys first, so that a folded duplicate never replaces one.
  for (auto& [k, v] : t.items()) {
    for (auto key : keys) {
      if (key == k) {
        out[k] = std::move(v);
        break;
      }
    }
  }
  for (auto& [k, v] : t.items()) {
    std::string_view name = k;
    for (auto key : keys) {
      if (key != k && text::EqualFold(key, k)) {
        name = key;
        break;
      }
    }
    // Exact keys come round again here with their values already moved out, so this check also
    // keeps an emptied value from overwriting the real one.
    if (out.contains(std::string(name))) continue;
    out[std::string(name)] = std::move(v);
  }
  t = std::move(out);
}

namespace {

// Passes over a value of any shape. An opened container hands out skip slots again, so whole
// subtrees go by without a target, which stays null and is not dereferenced.
struct Skip {
  static bool Null(void*) { return true; }
  static bool Bool(void*, bool) { return true; }
  static bool Int(void*, std::int64_t) { return true; }
  static bool Uint(void*, std::uint64_t) { return true; }
  static bool Real(void*, double) { return true; }
  static bool String(void*, std::string&) { return true; }
  static bool Key(Frame& f, std::string&) {
    f.pending = Slot{nullptr, &kSkipOps};
    return true;
  }
  static Slot Next(Frame&) { return Slot{nullptr, &kSkipOps}; }
  static constexpr FrameOps kFrame = {&Key, &Next};
  static bool Open(void*, Frame& f) {
    f.ops = &kFrame;
    return true;
  }
};

// Deeper bodies go to the tree, which refuses them with its own message.
constexpr std::size_t kMaxDepth = 512;

// The parser's event handler: each value goes to the slot its container
// chooses.
class DirectReader {
 public:
  explicit DirectReader(Slot root) : root_(root) { stack_.reserve(8); }

  bool null() {
    Slot s = Next();
    return s.ops->null(s.target);
  }
  bool boolean(bool v) {
    Slot s = Next();
    return s.ops->boolean(s.target, v);
  }
  bool number_integer(std::int64_t v) {
    Slot s = Next();
    return s.ops->integer(s.target, v);
  }
  bool number_unsigned(std::uint64_t v) {
    Slot s = Next();
    return s.ops->uinteger(s.target, v);
  }
  bool number_float(double v, const std::string&) {
    Slot s = Next();
    return s.ops->real(s.target, v);
  }
  bool string(std::string& v) {
    Slot s = Next();
    return s.ops->string(s.target, v);
  }
  bool binary(nlohmann::json::binary_t&) { return false; }
  bool start_object(std::size_t) { return Open(&ValueOps::object); }
  bool key(std::string& k) { return stack_.back().ops->key(stack_.back(), k); }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return Open(&ValueOps::array); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  // Call this once per value: for a list, next() appends the element that it returns.
  Slot Next() {
    if (stack_.empty()) return root_;
    return stack_.back().ops->next(stack_.back());
  }
  bool Open(bool (*ValueOps::*open)(void*, Frame&)) {
    if (stack_.size() >= kMaxDepth) return false;
    // The slot comes from the parent, so it must be taken before the new frame is pushed.
    Slot s = Next();
    Frame f;
    if (!(s.ops->*open)(s.target, f)) return false;
    stack_.push_back(f);
    return true;
  }

  Slot root_;
  std::vector<Frame> stack_;
};

}  // namespace

const ValueOps kSkipOps = {&Skip::Null, &Skip::Bool,   &Skip::Int,  &Skip::Uint,
                           &Skip::Real, &Skip::String, &Skip::Open, &Skip::Open};

// The guess may equal keys.size() after the last field, hence the bound check. The exact pass
// finishes before folding starts, so an earlier folded match cannot take an exact key's place.
std::size_t FindField(std::span<const std::string_view> keys, std::string_view key, std::size_t guess) {
  if (guess < keys.size() && keys[guess] == key) return guess;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return i;
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (text::EqualFold(keys[i], key)) return i;
  }
  return keys.size();
}

bool ReadInstantText(void* target, std::string& text) {
  auto t = core::ParseInstant(text);
  if (!t) return false;
  *static_cast<core::Instant*>(target) = *t;
  return true;
}

bool ReadBytesText(void* target, std::string& text) {
  auto b = b64::Decode(text, b64::Alphabet::kStd, true);
  if (!b) return false;
  static_cast<core::Bytes*>(target)->data = std::move(*b);
  return true;
}

// The final true makes the parser refuse text after the value, as in "[]x". Exceptions count as a
// refusal too.
bool ReadDirect(std::string_view body, Slot root) {
  DirectReader reader(root);
  try {
    return nlohmann::json::sax_parse(body.begin(), body.end(), &reader, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace ostrel::remote::internal
