#ifndef OSTREL_INTERNAL_PROXYCORE_INSTANCE_CONFIG_H_
#define OSTREL_INTERNAL_PROXYCORE_INSTANCE_CONFIG_H_

// The configuration document (JSON, as the profile compiler writes it)
// decoded into options. Objects of the typed lists ("inbounds",
// "outbounds", "endpoints", "dns"."servers", "services",
// "certificate_providers") are decoded by the registry entry of their
// "type"; the rest by this package. Failures name the key path:
//   "outbounds[3].type: unknown outbound type \"vmess\""
//   "inbounds[0].listen_port: cannot read string \"x\" as an integer"
//   "log.level: unknown level \"loud\""

#include <any>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/failure/error.h"
#include "internal/proxycore/adapter/log.h"
#include "internal/proxycore/adapter/registry.h"
#include "internal/tree/tree.h"

namespace ostrel::proxycore::instance {

// One object of a typed list.
struct TypedOptions {
  std::string type;
  std::string tag;
  std::string path;  // "outbounds[2]"
  std::any options;  // what the registry's decoder produced
};

struct LogOptions {
  bool disabled = false;
  adapter::Level level = adapter::Level::kInfo;
  std::string output;  // file path; "" = standard error
  bool timestamp = false;
};

struct Options {
  LogOptions log;
  std::vector<TypedOptions> inbounds;
  std::vector<TypedOptions> outbounds;
  std::vector<TypedOptions> endpoints;
  std::vector<TypedOptions> services;
  std::vector<TypedOptions> certificate_providers;
  // "dns"."servers", each decoded by its transport's registry entry.
  std::vector<TypedOptions> dns_servers;
  tree::Tree dns = tree::Tree::object();           // the "dns" section as written
  tree::Tree route = tree::Tree::object();         // the "route" section as written
  tree::Tree experimental = tree::Tree::object();  // "cache_file", "clash_api" as written
  bool find_process = false;                       // "route"."find_process"
};

// Decodes a document tree.
failure::Result<Options> Decode(const adapter::Registries& registries, const tree::Tree& document);
// Decode of a document the caller has no more use for: its "route"
// section moves into the options instead of being copied, and the rest of
// `document` stays as it was.
failure::Result<Options> Decode(const adapter::Registries& registries, tree::Tree&& document);
// Decodes outbound and endpoint objects into out.outbounds and
// out.endpoints as Decode reads a document whose lists hold just these
// (their paths "outbounds[i]", "endpoints[i]"), without such a document
// being built; the rest of `out` is left alone.
failure::Status DecodeOutbounds(const adapter::Registries& registries, std::span<const tree::Tree> outbounds,
                                std::span<const tree::Tree> endpoints, Options& out);
// Reads JSON text ("json: ... at offset N" on a syntax error) and decodes it.
failure::Result<Options> Parse(const adapter::Registries& registries, std::string_view json);

}  // namespace ostrel::proxycore::instance

#endif  // OSTREL_INTERNAL_PROXYCORE_INSTANCE_CONFIG_H_
