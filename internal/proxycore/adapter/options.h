#ifndef OSTREL_INTERNAL_PROXYCORE_ADAPTER_OPTIONS_H_
#define OSTREL_INTERNAL_PROXYCORE_ADAPTER_OPTIONS_H_

// Helpers for options decoders: key paths and strict key checks.
// Every failure of a decoder names its key path first, as
//   "outbounds[2].server_port: cannot read string \"x\" as an integer".

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/failure/error.h"
#include "internal/failure/try.h"
#include "internal/tree/record.h"
#include "internal/tree/tree.h"

namespace ostrel::proxycore::adapter {

// "outbounds[2]" + "tag" -> "outbounds[2].tag"; "" + "log" -> "log".
std::string KeyPath(std::string_view path, std::string_view key);
// "outbounds" + 2 -> "outbounds[2]".
std::string KeyPath(std::string_view path, std::size_t index);
// An invalid-document failure "<path>: <msg>" ("<msg>" at the root).
std::unexpected<failure::Error> InvalidAt(std::string_view path, std::string_view msg);

// Fails with "<path>.<key>: unknown field" for the first key of `object`
// that is neither "type", "tag" nor in one of the lists; with "<path>:
// expected an object" when `object` is not an object.
failure::Status CheckKeys(const tree::Tree& object, std::string_view path,
                          std::initializer_list<std::span<const std::string_view>> known);

// Details of RecordKeys.
template <class R, class M>
void AddRecordKey(std::vector<std::string_view>& keys, const tree::Field<R, M>& f) {
  keys.push_back(f.key);
}
template <class R>
void AddRecordKey(std::vector<std::string_view>&, const tree::ExtraField<R>&) {}

// The keys of a record's field list (tree/record.h).
template <class R>
std::vector<std::string_view> RecordKeys() {
  std::vector<std::string_view> keys;
  std::apply([&](const auto&... f) { (AddRecordKey(keys, f), ...); }, R::kFields);
  return keys;
}

// A member that is one text or a list of texts ("alpn": "h2" or ["h2"]).
struct TextList {
  std::vector<std::string> items;
};

// A member holding a duration text ("5s", "1m30s"); 0 when absent.
struct DurationText {
  std::chrono::nanoseconds value{0};
};

// Decodes an options record strictly: unknown keys fail (see CheckKeys;
// `extra` lists keys read elsewhere, such as kDialKeys), then the record's
// fields, with key paths. "type" and "tag" are skipped unless the record
// has fields of those names.
template <class R>
failure::Result<R> DecodeStrict(const tree::Tree& object, std::string_view path,
                                std::span<const std::string_view> extra = {}) {
  auto keys = RecordKeys<R>();
  OSTREL_RETURN_IF_ERROR(CheckKeys(object, path, {std::span<const std::string_view>(keys), extra}));
  R out{};
  // "type" and "tag" belong to the registry unless the record reads them.
  auto reads = [&](std::string_view k) { return std::find(keys.begin(), keys.end(), k) != keys.end(); };
  if ((!object.contains("type") && !object.contains("tag")) || (reads("type") && reads("tag"))) {
    OSTREL_RETURN_IF_ERROR(tree::DecodeInto(object, out, {}, path));
    return out;
  }
  tree::Tree copy = object;
  if (!reads("type")) copy.erase("type");
  if (!reads("tag")) copy.erase("tag");
  OSTREL_RETURN_IF_ERROR(tree::DecodeInto(copy, out, {}, path));
  return out;
}

}  // namespace ostrel::proxycore::adapter

namespace ostrel::tree {

template <>
struct TreeCodec<proxycore::adapter::TextList> {
  static Tree Encode(const proxycore::adapter::TextList& v, Form form);
  static failure::Status Decode(const Tree& t, proxycore::adapter::TextList& out, const DecodeOptions& opts,
                                std::string_view path);
  static bool Empty(const proxycore::adapter::TextList& v) { return v.items.empty(); }
};

template <>
struct TreeCodec<proxycore::adapter::DurationText> {
  static Tree Encode(const proxycore::adapter::DurationText& v, Form form);
  static failure::Status Decode(const Tree& t, proxycore::adapter::DurationText& out, const DecodeOptions& opts,
                                std::string_view path);
  static bool Empty(const proxycore::adapter::DurationText& v) { return v.value.count() == 0; }
};

}  // namespace ostrel::tree

#endif  // OSTREL_INTERNAL_PROXYCORE_ADAPTER_OPTIONS_H_
