#include "internal/proxycore/instance/config.h"

#include <algorithm>
#include <array>

#include "internal/failure/try.h"
#include "internal/proxycore/adapter/options.h"
#include "internal/strfmt/format.h"

namespace ostrel::proxycore::instance {
namespace {

using adapter::KeyPath;

failure::Status ExpectKind(const tree::Tree& v, std::string_view path, bool ok, std::string_view want) {
  if (ok) return {};
  return failure::Fail(strfmt::Sprintf("%s: expected %s, got %s", path, want, tree::KindName(v)));
}

failure::Status CheckBool(const tree::Tree& obj, std::string_view key, std::string_view path) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  return ExpectKind(*it, KeyPath(path, key), it->is_boolean(), "a boolean");
}

failure::Status CheckString(const tree::Tree& obj, std::string_view key, std::string_view path) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  return ExpectKind(*it, KeyPath(path, key), it->is_string(), "a string");
}

std::string StringOr(const tree::Tree& obj, std::string_view key, std::string def = {}) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return def;
  return it->get<std::string>();
}

failure::Status DecodeLog(const tree::Tree& v, LogOptions& out) {
  static constexpr std::array<std::string_view, 4> kKeys = {"disabled", "level", "output", "timestamp"};
  if (auto s = ExpectKind(v, "log", v.is_object(), "an object"); !s) return s;
  if (auto s = adapter::CheckKeys(v, "log", {kKeys}); !s) return s;
  for (auto k : {"disabled", "timestamp"}) {
    if (auto s = CheckBool(v, k, "log"); !s) return s;
  }
  for (auto k : {"level", "output"}) {
    if (auto s = CheckString(v, k, "log"); !s) return s;
  }
  out.disabled = v.value("disabled", false);
  out.timestamp = v.value("timestamp", false);
  out.output = StringOr(v, "output");
  std::string level = StringOr(v, "level");
  if (!level.empty()) {
    auto l = adapter::ParseLevel(level);
    if (!l) return failure::Fail(strfmt::Sprintf("log.level: unknown level %q", level));
    out.level = *l;
  }
  return {};
}

// Decodes one object of a typed list through `registry`.
template <class T>
failure::Result<TypedOptions> DecodeTyped(const tree::Tree& obj, const std::string& p, std::size_t index,
                                          std::string_view kind, const adapter::Registry<T>& registry,
                                          const adapter::Registries& regs) {
  OSTREL_RETURN_IF_ERROR(ExpectKind(obj, p, obj.is_object(), "an object"));
  auto t = obj.find("type");
  if (t == obj.end() || t->is_null()) return failure::Fail(KeyPath(p, "type") + ": missing");
  OSTREL_RETURN_IF_ERROR(ExpectKind(*t, KeyPath(p, "type"), t->is_string(), "a string"));
  OSTREL_RETURN_IF_ERROR(CheckString(obj, "tag", p));
  TypedOptions item;
  item.type = t->get<std::string>();
  item.tag = StringOr(obj, "tag");
  if (item.tag.empty()) item.tag = std::to_string(index);
  item.path = p;
  const auto* entry = registry.Find(item.type);
  if (entry == nullptr) {
    return failure::Fail(strfmt::Sprintf("%s: unknown %s type %q", KeyPath(p, "type"), kind, item.type));
  }
  OSTREL_TRY_ASSIGN(auto decoded, entry->decode(obj, p, regs));
  item.options = std::move(decoded.value);
  return item;
}

template <class T>
failure::Status DecodeItems(std::span<const tree::Tree> items, std::string_view path, std::string_view kind,
                            const adapter::Registry<T>& registry, const adapter::Registries& regs,
                            std::vector<TypedOptions>& out) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    OSTREL_TRY_ASSIGN(auto item, DecodeTyped(items[i], KeyPath(path, i), i, kind, registry, regs));
    out.push_back(std::move(item));
  }
  return {};
}

template <class T>
failure::Status DecodeList(const tree::Tree& v, std::string_view path, std::string_view kind,
                           const adapter::Registry<T>& registry, const adapter::Registries& regs,
                           std::vector<TypedOptions>& out) {
  if (auto s = ExpectKind(v, path, v.is_array(), "a list"); !s) return s;
  return DecodeItems(std::span(v.get_ref<const tree::Tree::array_t&>()), path, kind, registry, regs, out);
}

failure::Status DecodeDNS(const adapter::Registries& regs, const tree::Tree& v, Options& out) {
  static constexpr std::array<std::string_view, 9> kKeys = {
      "servers", "rules", "final", "strategy", "independent_cache", "reverse_mapping",
      "cache_capacity", "disable_cache", "disable_expire"};
  if (auto s = ExpectKind(v, "dns", v.is_object(), "an object"); !s) return s;
  if (auto s = adapter::CheckKeys(v, "dns", {kKeys}); !s) return s;
  for (auto k : {"final", "strategy"}) {
    if (auto s = CheckString(v, k, "dns"); !s) return s;
  }
  for (auto k : {"independent_cache", "reverse_mapping", "disable_cache", "disable_expire"}) {
    if (auto s = CheckBool(v, k, "dns"); !s) return s;
  }
  if (auto it = v.find("servers"); it != v.end() && !it->is_null()) {
    if (auto s = ExpectKind(*it, "dns.servers", it->is_array(), "a list"); !s) return s;
    for (std::size_t i = 0; i < it->size(); ++i) {
      const tree::Tree& obj = (*it)[i];
      std::string p = KeyPath("dns.servers", i);
      if (auto s = ExpectKind(obj, p, obj.is_object(), "an object"); !s) return s;
      if (auto s = CheckString(obj, "type", p); !s) return s;
      if (auto s = CheckString(obj, "tag", p); !s) return s;
      OSTREL_TRY_ASSIGN(auto item, DecodeTyped(obj, p, i, "DNS server", regs.dns_transport, regs));
      out.dns_servers.push_back(std::move(item));
    }
  }
  if (auto it = v.find("rules"); it != v.end() && !it->is_null()) {
    if (auto s = ExpectKind(*it, "dns.rules", it->is_array(), "a list"); !s) return s;
    for (std::size_t i = 0; i < it->size(); ++i) {
      if (auto s = ExpectKind((*it)[i], KeyPath("dns.rules", i), (*it)[i].is_object(), "an object"); !s) return s;
    }
  }
  out.dns = v;
  return {};
}

failure::Status DecodeExperimental(const tree::Tree& v, Options& out) {
  static constexpr std::array<std::string_view, 2> kKeys = {"cache_file", "clash_api"};
  if (auto s = ExpectKind(v, "experimental", v.is_object(), "an object"); !s) return s;
  if (auto s = adapter::CheckKeys(v, "experimental", {kKeys}); !s) return s;
  for (auto k : {"cache_file", "clash_api"}) {
    auto it = v.find(k);
    if (it == v.end() || it->is_null()) continue;
    std::string p = KeyPath("experimental", k);
    if (auto s = ExpectKind(*it, p, it->is_object(), "an object"); !s) return s;
  }
  out.experimental = v;
  return {};
}

// Decode of `doc`; the route section is moved from `movable` (`doc` itself)
// when it is given.
failure::Result<Options> DecodeFrom(const adapter::Registries& regs, const tree::Tree& doc, tree::Tree* movable) {
  static constexpr std::array<std::string_view, 11> kTop = {
      "$schema", "log", "dns", "inbounds", "outbounds", "endpoints", "route", "experimental",
      "certificate", "services", "certificate_providers"};
  Options out;
  if (!doc.is_object()) return failure::Fail("config: expected a JSON object");
  for (const auto& [key, value] : doc.items()) {
    if (std::find(kTop.begin(), kTop.end(), key) == kTop.end()) {
      return failure::Fail(key + ": unknown field");
    }
  }
  auto at = [&](std::string_view k) -> const tree::Tree* {
    auto it = doc.find(k);
    if (it == doc.end() || it->is_null()) return nullptr;
    return &*it;
  };
  failure::Status s;
  if (const auto* v = at("log"); v && !(s = DecodeLog(*v, out.log))) return std::unexpected(s.error());
  if (const auto* v = at("inbounds"); v && !(s = DecodeList(*v, "inbounds", "inbound", regs.inbound, regs, out.inbounds))) {
    return std::unexpected(s.error());
  }
  if (const auto* v = at("outbounds");
      v && !(s = DecodeList(*v, "outbounds", "outbound", regs.outbound, regs, out.outbounds))) {
    return std::unexpected(s.error());
  }
  if (const auto* v = at("endpoints");
      v && !(s = DecodeList(*v, "endpoints", "endpoint", regs.endpoint, regs, out.endpoints))) {
    return std::unexpected(s.error());
  }
  if (const auto* v = at("services"); v && !(s = DecodeList(*v, "services", "service", regs.service, regs, out.services))) {
    return std::unexpected(s.error());
  }
  if (const auto* v = at("certificate_providers");
      v && !(s = DecodeList(*v, "certificate_providers", "certificate provider", regs.certificate_provider, regs,
                            out.certificate_providers))) {
    return std::unexpected(s.error());
  }
  if (const auto* v = at("dns"); v && !(s = DecodeDNS(regs, *v, out))) return std::unexpected(s.error());
  if (const auto* v = at("route")) {
    if (!(s = ExpectKind(*v, "route", v->is_object(), "an object"))) return std::unexpected(s.error());
    if (!(s = CheckBool(*v, "find_process", "route"))) return std::unexpected(s.error());
    out.find_process = v->value("find_process", false);
    if (movable != nullptr) {
      out.route = std::move(*movable->find("route"));
    } else {
      out.route = *v;
    }
  }
  if (const auto* v = at("experimental"); v && !(s = DecodeExperimental(*v, out))) return std::unexpected(s.error());
  if (const auto* v = at("certificate")) {
    if (!(s = ExpectKind(*v, "certificate", v->is_object(), "an object"))) return std::unexpected(s.error());
  }
  return out;
}

}  // namespace

failure::Result<Options> Decode(const adapter::Registries& regs, const tree::Tree& doc) {
  return DecodeFrom(regs, doc, nullptr);
}

failure::Result<Options> Decode(const adapter::Registries& regs, tree::Tree&& doc) {
  return DecodeFrom(regs, doc, &doc);
}

failure::Status DecodeOutbounds(const adapter::Registries& regs, std::span<const tree::Tree> outbounds,
                                std::span<const tree::Tree> endpoints, Options& out) {
  if (auto s = DecodeItems(outbounds, "outbounds", "outbound", regs.outbound, regs, out.outbounds); !s) return s;
  return DecodeItems(endpoints, "endpoints", "endpoint", regs.endpoint, regs, out.endpoints);
}

failure::Result<Options> Parse(const adapter::Registries& regs, std::string_view json) {
  OSTREL_TRY_ASSIGN(auto doc, tree::ReadJSON(json));
  return Decode(regs, doc);
}

}  // namespace ostrel::proxycore::instance
