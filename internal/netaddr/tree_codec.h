#ifndef OSTREL_INTERNAL_NETADDR_TREE_CODEC_H_
#define OSTREL_INTERNAL_NETADDR_TREE_CODEC_H_

// Tree encodings of IP addresses and prefixes: their usual text form, and
// absent (omitted) when invalid.

#include <string>
#include <string_view>

#include "internal/failure/error.h"
#include "internal/netaddr/addr.h"
#include "internal/tree/record.h"

namespace ostrel::tree {

template <>
struct TreeCodec<netaddr::Addr> {
  static Tree Encode(const netaddr::Addr& a, Form) {
    if (!a.IsValid()) return Tree("");
    return Tree(a.String());
  }
  static failure::Status Decode(const Tree& t, netaddr::Addr& out, const DecodeOptions&,
                                std::string_view path) {
    if (!t.is_string()) {
      return failure::Fail(CannotRead(path, t, "an IP address"));
    }
    const auto& text = t.get_ref<const std::string&>();
    if (text.empty()) {
      out = netaddr::Addr();
      return failure::Ok();
    }
    auto a = netaddr::Addr::Parse(text);
    if (!a) return failure::Fail(PathError(path, a.error().message));
    out = *a;
    return failure::Ok();
  }
  static bool Empty(const netaddr::Addr& a) { return !a.IsValid(); }
};

template <>
struct TreeCodec<netaddr::Prefix> {
  static Tree Encode(const netaddr::Prefix& p, Form) {
    if (!p.IsValid()) return Tree("");
    return Tree(p.String());
  }
  static failure::Status Decode(const Tree& t, netaddr::Prefix& out, const DecodeOptions&,
                                std::string_view path) {
    if (!t.is_string()) {
      return failure::Fail(CannotRead(path, t, "an IP prefix"));
    }
    const auto& text = t.get_ref<const std::string&>();
    if (text.empty()) {
      out = netaddr::Prefix();
      return failure::Ok();
    }
    auto p = netaddr::Prefix::Parse(text);
    if (!p) return failure::Fail(PathError(path, p.error().message));
    out = *p;
    return failure::Ok();
  }
  static bool Empty(const netaddr::Prefix& p) { return !p.IsValid(); }
};

}  // namespace ostrel::tree

#endif  // OSTREL_INTERNAL_NETADDR_TREE_CODEC_H_
