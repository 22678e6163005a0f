#include "internal/proxycore/adapter/options.h"

#include <algorithm>

#include "internal/duration/duration.h"

namespace ostrel::proxycore::adapter {

std::string KeyPath(std::string_view path, std::string_view key) {
  if (path.empty()) return std::string(key);
  std::string s(path);
  s.push_back('.');
  s.append(key);
  return s;
}

std::string KeyPath(std::string_view path, std::size_t index) {
  return std::string(path) + "[" + std::to_string(index) + "]";
}

std::unexpected<failure::Error> InvalidAt(std::string_view path, std::string_view msg) {
  if (path.empty()) return failure::Fail(std::string(msg), failure::kInvalid);
  std::string s(path);
  s.append(": ");
  s.append(msg);
  return failure::Fail(std::move(s), failure::kInvalid);
}

failure::Status CheckKeys(const tree::Tree& object, std::string_view path,
                          std::initializer_list<std::span<const std::string_view>> known) {
  if (!object.is_object()) return failure::Fail(std::string(path) + ": expected an object");
  for (const auto& [key, value] : object.items()) {
    if (key == "type" || key == "tag") continue;
    bool found = false;
    for (const auto& list : known) {
      if (std::find(list.begin(), list.end(), key) != list.end()) {
        found = true;
        break;
      }
    }
    if (!found) return failure::Fail(KeyPath(path, key) + ": unknown field");
  }
  return {};
}

}  // namespace ostrel::proxycore::adapter

namespace ostrel::tree {

using proxycore::adapter::DurationText;
using proxycore::adapter::TextList;

Tree TreeCodec<TextList>::Encode(const TextList& v, Form form) {
  if (v.items.size() == 1) return Tree(v.items.front());
  return tree::Encode(v.items, form);
}

failure::Status TreeCodec<TextList>::Decode(const Tree& t, TextList& out, const DecodeOptions& opts,
                                            std::string_view path) {
  if (t.is_null()) return {};
  if (t.is_array()) return DecodeInto(t, out.items, opts, path);
  if (t.is_object()) return failure::Fail(CannotRead(path, t, "a string or a list of strings"));
  std::string one;
  if (auto s = DecodeInto(t, one, opts, path); !s) return s;
  out.items = {std::move(one)};
  return {};
}

Tree TreeCodec<DurationText>::Encode(const DurationText& v, Form) { return Tree(duration::Format(v.value)); }

failure::Status TreeCodec<DurationText>::Decode(const Tree& t, DurationText& out, const DecodeOptions&,
                                                std::string_view path) {
  if (t.is_null()) return {};
  if (!t.is_string()) return failure::Fail(CannotRead(path, t, "a duration text"));
  auto d = duration::Parse(t.get_ref<const std::string&>());
  if (!d) return failure::Fail(PathError(path, d.error().message));
  out.value = *d;
  return {};
}

}  // namespace ostrel::tree
