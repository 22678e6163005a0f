#ifndef OSTREL_INTERNAL_PROXYCORE_ADAPTER_REGISTRY_H_
#define OSTREL_INTERNAL_PROXYCORE_ADAPTER_REGISTRY_H_

// Registries by type name: inbound, outbound, endpoint, DNS transport,
// service, certificate provider, transport and shadowsocks plug-in. An
// entry is an options decoder plus a constructor; for the components the
// constructor takes (context, router, logger, tag, options), for a
// transport or a plug-in (peer, options).
// A later registration of a name replaces the earlier one.
//
// The document decoder looks up each object's "type" here: the decoder
// gets the whole object (with "type" and "tag", which it may ignore), its
// key path ("outbounds[2]") and, when it asks for them, the registries (to
// decode a nested "transport"); its failures must start with a key path
// under that one (options.h has helpers). The constructor runs when the
// instance is created; it must not open sockets, start tasks or touch
// files: that is Start's work (lifecycle.h).
//
// Registries are plain values: instance::DefaultRegistries() gives a fresh
// copy with the core's own types (every one listed in instance/defaults.cc),
// to which a program adds its own:
//
//   auto regs = instance::DefaultRegistries();
//   regs.outbound.Register<MyOptions>("ostrel-smart", DecodeMyOptions,
//       [](adapter::Context& ctx, adapter::Router& router, adapter::Logger log,
//          const std::string& tag, const MyOptions& o) -> failure::Result<adapter::OutboundPtr> {...});

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/failure/error.h"
#include "internal/proxycore/adapter/component.h"
#include "internal/proxycore/adapter/log.h"
#include "internal/proxycore/adapter/outbound.h"
#include "internal/proxycore/adapter/transport.h"
#include "internal/tree/tree.h"

namespace ostrel::proxycore::adapter {

class Context;
class Router;
struct Registries;

// A decoded options record, of the type its registration names. Wrapped: an
// expected holding a bare std::any (which converts from every type) sends
// clang's checks of expected's constructors round in a circle.
// Move-only, so that it never turns into a std::any holding itself.
struct DecodedOptions {
  std::any value;

  // Tagged: a constructor from std::any would accept every type again.
  DecodedOptions(std::in_place_t, std::any v) : value(std::move(v)) {}
  DecodedOptions(DecodedOptions&&) = default;
  DecodedOptions& operator=(DecodedOptions&&) = default;
  DecodedOptions(const DecodedOptions&) = delete;
  DecodedOptions& operator=(const DecodedOptions&) = delete;
};

template <class T, class... Args>
class BasicRegistry {
 public:
  // `registries` is null where they are not known; nested objects they
  // would decode (a "transport") are then decoded when the component is made.
  using Decoder = std::function<failure::Result<DecodedOptions>(const tree::Tree& object, std::string_view path,
                                                                const Registries* registries)>;
  using Constructor = std::function<failure::Result<std::unique_ptr<T>>(Args... args, const std::any& options)>;
  struct DecodeFn {
    Decoder fn;
    failure::Result<DecodedOptions> operator()(const tree::Tree& object, std::string_view path,
                                               const Registries& registries) const {
      return fn(object, path, &registries);
    }
    failure::Result<DecodedOptions> operator()(const tree::Tree& object, std::string_view path) const {
      return fn(object, path, nullptr);
    }
  };
  struct Entry {
    std::string type;
    DecodeFn decode;
    Constructor create;
  };

  // Typed registration: `decode(object, path)` or `decode(object, path,
  // registries)` fills the options record, `create(args..., record)` gets it.
  template <class Opt, class Decode, class Create>
  void Register(std::string type, Decode decode, Create create) {
    RegisterRaw(
        std::move(type),
        [decode = std::move(decode)](const tree::Tree& object, std::string_view path,
                                     const Registries* registries) -> failure::Result<DecodedOptions> {
          failure::Result<Opt> r = [&] {
            if constexpr (std::is_invocable_v<const Decode&, const tree::Tree&, std::string_view, const Registries*>) {
              return decode(object, path, registries);
            } else {
              return decode(object, path);
            }
          }();
          if (!r) return std::unexpected(r.error());
          return DecodedOptions(std::in_place, std::any(std::move(*r)));
        },
        [create = std::move(create)](Args... args, const std::any& options) -> failure::Result<std::unique_ptr<T>> {
          return create(std::forward<Args>(args)..., std::any_cast<const Opt&>(options));
        });
  }

  void RegisterRaw(std::string type, Decoder decode, Constructor create) {
    for (auto& e : entries_) {
      if (e.type == type) {
        e.decode = DecodeFn{std::move(decode)};
        e.create = std::move(create);
        return;
      }
    }
    entries_.push_back(Entry{std::move(type), DecodeFn{std::move(decode)}, std::move(create)});
  }

  // nullptr when the type is not registered.
  const Entry* Find(std::string_view type) const {
    for (const auto& e : entries_) {
      if (e.type == type) return &e;
    }
    return nullptr;
  }

  // Registered names, in first-registration order.
  std::vector<std::string> Types() const {
    std::vector<std::string> out;
    for (const auto& e : entries_) out.push_back(e.type);
    return out;
  }

 private:
  std::vector<Entry> entries_;
};

// The registry of a component kind.
template <class T>
using Registry = BasicRegistry<T, Context&, Router&, Logger, const std::string&>;

struct Registries {
  Registry<Inbound> inbound;
  Registry<Outbound> outbound;
  Registry<Endpoint> endpoint;
  Registry<DNSTransport> dns_transport;
  Registry<Service> service;
  Registry<CertificateProvider> certificate_provider;
  BasicRegistry<Transport, const TransportPeer&> transport;
  // By plug-in name ("obfs-local"); the decoder gets the "plugin_opts" text.
  BasicRegistry<Transport, const TransportPeer&> ss_plugin;
};

}  // namespace ostrel::proxycore::adapter

#endif  // OSTREL_INTERNAL_PROXYCORE_ADAPTER_REGISTRY_H_
