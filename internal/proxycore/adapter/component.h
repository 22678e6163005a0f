#ifndef OSTREL_INTERNAL_PROXYCORE_ADAPTER_COMPONENT_H_
#define OSTREL_INTERNAL_PROXYCORE_ADAPTER_COMPONENT_H_

// The kinds of component an instance builds from its document, besides
// outbounds (outbound.h): inbounds, endpoints, DNS transports, services and
// certificate providers. Every kind has a registry (registry.h) and the
// lifecycle of lifecycle.h.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "internal/failure/error.h"
#include "internal/proxycore/adapter/async.h"
#include "internal/proxycore/adapter/lifecycle.h"
#include "internal/proxycore/adapter/outbound.h"

namespace ostrel::proxycore::adapter {

// Anything with a type, a tag and the lifecycle.
class Component {
 public:
  virtual ~Component() = default;
  virtual const std::string& Type() const = 0;
  virtual const std::string& Tag() const = 0;
  virtual failure::Status Start(StartStage stage, StartScope& scope) = 0;
  // Releases every socket, task and file; safe before Start and twice.
  virtual failure::Status Close() = 0;
};

// State an inbound hands to its like in the next instance of a reload.
class HandOverState {
 public:
  virtual ~HandOverState() = default;
};

// Accepts client connections and hands them to the Router.
class Inbound : public Component {
 public:
  // Called while the instance's workers still run, before Close(): stops
  // accepting and closes every client connection taken in, so that their
  // coroutines end on their workers. Waits for that until `until` at most.
  virtual void Drain(std::chrono::steady_clock::time_point until) { (void)until; }
  // Client connections taken in whose stream is not destroyed yet.
  virtual std::size_t OpenClients() const { return 0; }

  // Handing the listening sockets to the next instance of a reload, so
  // that no port closes. What the inbound listens on ("tcp 127.0.0.1:7890"),
  // known before Start; empty for one that cannot hand its sockets over.
  virtual std::string ListenKey() const { return {}; }
  // The listening sockets once started (still owned by this inbound).
  virtual std::vector<int> ListenerDescriptors() const { return {}; }
  // Before Start: sockets to listen on instead of binding new ones; the
  // inbound owns them from here on, also when it never starts.
  virtual void Adopt(std::vector<int> descriptors) { (void)descriptors; }
  // What a like inbound of the next instance takes over besides sockets
  // (a TUN device with its address table and sessions); null for none.
  // Taken before that one's Start, with AdoptState.
  virtual std::shared_ptr<HandOverState> SharedState() { return nullptr; }
  virtual void AdoptState(std::shared_ptr<HandOverState> state) { (void)state; }
  // Whether the next instance must take this inbound over (a like one,
  // same ListenKey) rather than start beside it: a TUN device and its
  // routes exist once.
  virtual bool MustTakeOver() const { return false; }
  // While the workers run: no more accepts; the clients taken in go on.
  // `taken`: the next instance took the listening sockets; otherwise a
  // socket a client still answers through (a UDP session's) closes now as
  // well, so that the port is free for another program.
  virtual void StopAccepting(bool taken) { (void)taken; }
};

// An outbound that also owns a network of its own (a WireGuard peer): it
// is listed among the outbounds and routed to by tag.
class Endpoint : public Outbound {};

class Service : public Component {};
class CertificateProvider : public Component {};

// One DNS server of the "dns.servers" list.
class DNSTransport : public Component {
 public:
  virtual std::vector<std::string> Dependencies() const { return {}; }
  // Sends one DNS message in wire form and answers the reply message.
  virtual Awaitable<failure::Result<std::vector<std::uint8_t>>> Exchange(
      Executor executor, std::span<const std::uint8_t> query) = 0;
};

using InboundPtr = std::unique_ptr<Inbound>;
using EndpointPtr = std::unique_ptr<Endpoint>;
using ServicePtr = std::unique_ptr<Service>;
using CertificateProviderPtr = std::unique_ptr<CertificateProvider>;
using DNSTransportPtr = std::unique_ptr<DNSTransport>;

}  // namespace ostrel::proxycore::adapter

#endif  // OSTREL_INTERNAL_PROXYCORE_ADAPTER_COMPONENT_H_
