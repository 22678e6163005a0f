#ifndef OSTREL_INTERNAL_PROXYCORE_QUIC_POOL_H_
#define OSTREL_INTERNAL_PROXYCORE_QUIC_POOL_H_

// One client connection per worker, shared by the outbound's dials on that
// worker: reused while Alive(), dialled again once it is not. Concurrent
// dials on a worker wait for the one connection being made.
//
// Client needs: bool Alive() const; void Close(). The pool itself is
// thread-safe; each client is only touched on its own worker.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/failure/error.h"
#include "internal/proxycore/adapter/address.h"
#include "internal/proxycore/adapter/async.h"
#include "internal/proxycore/adapter/context.h"
#include "internal/proxycore/adapter/errors.h"
#include "internal/proxycore/adapter/log.h"
#include "internal/proxycore/adapter/outbound.h"
#include "internal/proxycore/adapter/resolver.h"

namespace ostrel::proxycore::quic {

// The first address of the server `host`, looked up with `domain_strategy`
// ("" = as is) for a client's dial.
inline Awaitable<failure::Result<asio::ip::address>> ResolveServer(adapter::Resolver& resolver, Executor ex,
                                                                   std::string host, std::string domain_strategy) {
  auto strategy = adapter::DomainStrategy::kAsIs;
  if (!domain_strategy.empty()) strategy = *adapter::ParseDomainStrategy(domain_strategy);
  auto addrs = co_await resolver.Lookup(ex, host, strategy);
  if (!addrs) co_return std::unexpected(addrs.error());
  if (addrs->empty()) co_return failure::Fail(adapter::CodedError(adapter::kErrDNS, "lookup " + host + ": no such host"));
  co_return adapter::ToAsio(addrs->front());
}

template <class Client>
class Pool {
 public:
  using ClientPtr = std::shared_ptr<Client>;

  // The worker's client, dialled with `dial` when there is none alive.
  template <class Dial>
  Awaitable<failure::Result<ClientPtr>> Get(Executor ex, Dial dial) {
    std::shared_ptr<Slot> slot;
    {
      std::lock_guard lock(mu_);
      for (auto& s : slots_) {
        if (s->ex == ex) slot = s;
      }
      if (!slot) {
        slot = std::make_shared<Slot>(ex);
        slots_.push_back(slot);
      }
    }
    for (;;) {
      if (slot->client && slot->client->Alive()) co_return slot->client;
      if (!slot->dialing) break;
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) {
        co_return failure::Fail(adapter::CodedError(adapter::kErrCanceled, "dial canceled"));
      }
      struct Waiting {
        Slot& s;
        explicit Waiting(Slot& slot) : s(slot) { ++s.waiters; }
        ~Waiting() { --s.waiters; }
      } waiting(*slot);
      co_await slot->signal.async_wait(kUseAwaitable);
    }
    slot->dialing = true;
    // However the dial ends (an exception too), the waiters go on; a slot
    // left with no client and nobody waiting goes, so that a server that
    // never answers (a group test over many nodes) leaves nothing behind.
    struct Dialed {
      Pool& pool;
      std::shared_ptr<Slot> s;
      ~Dialed() {
        s->dialing = false;
        s->signal.cancel();
        if (!s->client && s->waiters == 0) pool.Drop(s.get());
      }
    } dialed{*this, slot};
    failure::Result<ClientPtr> c = co_await dial();
    if (!c) co_return c;
    if (slot->client) slot->client->Close();
    slot->client = *c;
    co_return c;
  }

  // Closes every client on its worker; the slots hold I/O objects of their
  // workers and are freed there (or with the io_context when it no longer
  // runs).
  void Close() {
    std::lock_guard lock(mu_);
    for (auto& slot : slots_) {
      Executor ex = slot->ex;
      asio::post(ex, [slot = std::move(slot)] {
        if (slot->client) slot->client->Close();
      });
    }
    slots_.clear();
  }

 private:
  struct Slot {
    explicit Slot(Executor e) : ex(e), signal(e, asio::steady_timer::time_point::max()) {}
    Executor ex;
    ClientPtr client;
    bool dialing = false;
    int waiters = 0;
    asio::steady_timer signal;
  };

  // On the slot's worker: the last holder frees it there. An emptied list
  // gives its buffer back: made during a burst of dials, it would pin a
  // page of the burst's memory for as long as the outbound lives.
  void Drop(const Slot* slot) {
    std::lock_guard lock(mu_);
    std::erase_if(slots_, [slot](const std::shared_ptr<Slot>& s) { return s.get() == slot; });
    if (slots_.empty()) slots_.shrink_to_fit();
  }
  std::mutex mu_;
  std::vector<std::shared_ptr<Slot>> slots_;
};

// An outbound whose dials share their worker's client: Client(options,
// executor, logger) made and then Connect(resolver)ed on first use.
template <class Options, class Client>
class PooledOutbound : public adapter::OutboundBase {
 public:
  PooledOutbound(std::string type, adapter::Context& ctx, std::string tag, Options o, adapter::Logger log)
      : OutboundBase(std::move(type), std::move(tag), adapter::Networks::Both()), log_(std::move(log)),
        resolver_(ctx.resolver()), o_(std::move(o)) {}

  failure::Status Close() override {
    pool_.Close();
    return {};
  }

 protected:
  Awaitable<failure::Result<std::shared_ptr<Client>>> GetClient(Executor ex) {
    return pool_.Get(ex, [this, ex]() -> Awaitable<failure::Result<std::shared_ptr<Client>>> {
      auto c = std::make_shared<Client>(o_, ex, log_);
      // A Connect that fails, or is cut short by an exception (a cancelled
      // caller at a co_await), leaves no connection running.
      struct Unkept {
        std::shared_ptr<Client> c;
        ~Unkept() {
          if (c) c->Close();
        }
      } unkept{c};
      auto s = co_await c->Connect(resolver_);
      if (!s) co_return std::unexpected(s.error());
      unkept.c = nullptr;
      co_return c;
    });
  }

  adapter::Logger log_;
  adapter::Resolver& resolver_;
  Options o_;
  Pool<Client> pool_;
};

}  // namespace ostrel::proxycore::quic

#endif  // OSTREL_INTERNAL_PROXYCORE_QUIC_POOL_H_
