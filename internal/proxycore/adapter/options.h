#ifndef OSTREL_INTERNAL_PROXYCORE_ADAPTER_OPTIONS_H_
#define OSTREL_INTERNAL_PROXYCORE_ADAPTER_OPTIONS_H_

// Helpers for options decoders: key paths and strict key checks.
// Every failure of a decoder names its key path first, as
//   "outbounds[2].server_port: cannot read string \"x\" as an integer".

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/failure/error.h"
#include "internal/tree/record.h"
#include "internal/tree/tree.h"

namespace ostrel::proxycore::adapter {

// "outbounds[2]" + "tag" -> "outbounds[2].tag"; "" + "log" -> "log".
std::string KeyPath(std::string_view path, std::string_view key);
// "outbounds" + 2 -> "outbounds[2]".
std::string KeyPath(std::string_view path, std::size_t index);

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

// Decodes an options record strictly: unknown keys fail (see CheckKeys;
// `extra` lists keys read elsewhere, such as kDialKeys), then the record's
// fields, with key paths.
template <class R>
failure::Result<R> DecodeStrict(const tree::Tree& object, std::string_view path,
                                std::span<const std::string_view> extra = {}) {
  auto keys = RecordKeys<R>();
  if (auto s = CheckKeys(object, path, {std::span<const std::string_view>(keys), extra}); !s) {
    return std::unexpected(s.error());
  }
  R out{};
  tree::Tree copy = object;
  copy.erase("type");
  copy.erase("tag");
  if (auto s = tree::DecodeInto(copy, out, {}, path); !s) return std::unexpected(s.error());
  return out;
}

}  // namespace ostrel::proxycore::adapter

#endif  // OSTREL_INTERNAL_PROXYCORE_ADAPTER_OPTIONS_H_
