#ifndef OSTREL_INTERNAL_PROXYCORE_DNS_DNSTEST_TEST_H_
#define OSTREL_INTERNAL_PROXYCORE_DNS_DNSTEST_TEST_H_

// Test fixtures of the DNS package: a Context with one worker thread and
// outbounds of the core's registry, the DNS section of a document built
// into transports, rule sets and a router, a router that hijacks every
// connection to DNS, and a scripted DNS transport.

#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/failure/try.h"
#include "internal/proxycore/adapter/context.h"
#include "internal/proxycore/adapter/router.h"
#include "internal/proxycore/cache/cache_file.h"
#include "internal/proxycore/dns/inbound.h"
#include "internal/proxycore/dns/message.h"
#include "internal/proxycore/dns/router.h"
#include "internal/proxycore/dns/transport.h"
#include "internal/proxycore/outbound/register.h"
#include "internal/proxycore/ruleset/manager.h"
#include "internal/tree/tree.h"

namespace ostrel::proxycore::dns::testing {

namespace fs = std::filesystem;

inline tree::Tree JSON(std::string_view text) {
  auto t = tree::ReadJSON(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t ? *t : tree::Tree();
}

inline fs::path TempDir(const std::string& what) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  fs::path p = fs::temp_directory_path() /
               ("ostrel-dns-" + what + "-" + std::to_string(getpid()) + "-" + (info != nullptr ? info->name() : "suite"));
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

inline void WriteText(const fs::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::trunc);
  f << text;
}

// Answers from a fixed table of names; counts the queries it got.
class ScriptedTransport final : public adapter::DNSTransport {
 public:
  ScriptedTransport(std::string tag, std::map<std::string, std::vector<std::string>> answers, std::uint32_t ttl = 300)
      : tag_(std::move(tag)), answers_(std::move(answers)), ttl_(ttl) {}
  const std::string& Type() const override { return type_; }
  const std::string& Tag() const override { return tag_; }
  failure::Status Start(adapter::StartStage, adapter::StartScope&) override { return {}; }
  failure::Status Close() override { return {}; }
  Awaitable<failure::Result<Bytes>> Exchange(Executor, std::span<const std::uint8_t> query) override {
    ++queries;
    auto q = ParseQuestion(query);
    if (!q) co_return std::unexpected(q.error());
    if (fail) co_return failure::Fail("scripted failure");
    auto it = answers_.find(q->name);
    if (it == answers_.end()) co_return Reply(query, kNXDomain);
    std::vector<netaddr::Addr> addrs;
    for (const auto& a : it->second) {
      auto ip = *netaddr::Addr::Parse(a);
      if ((q->type == kTypeA && ip.Is4()) || (q->type == kTypeAAAA && ip.Is6())) addrs.push_back(ip);
    }
    co_return AddressReply(query, addrs, ttl_);
  }

  std::atomic<int> queries{0};
  std::atomic<bool> fail{false};

 private:
  std::string type_ = "scripted";
  std::string tag_;
  std::map<std::string, std::vector<std::string>> answers_;
  std::uint32_t ttl_;
};

class TestContext;

// Hands every connection to the DNS router, as "hijack-dns" does.
class HijackRouter final : public adapter::Router {
 public:
  explicit HijackRouter(TestContext& ctx) : ctx_(ctx) {}
  void AppendTracker(std::shared_ptr<adapter::ConnectionTracker>) override {}
  std::vector<std::string> RuleTexts() const override { return {}; }
  Awaitable<void> RouteStream(adapter::StreamPtr client, adapter::Metadata md) override;
  Awaitable<failure::Result<Connected>> ConnectStream(adapter::StreamPtr client, adapter::Metadata,
                                                      asio::const_buffer) override {
    client->Close();
    co_return failure::Fail("not in DNS tests");
  }
  Awaitable<void> RoutePacket(adapter::PacketConnPtr client, adapter::Metadata md,
                              std::chrono::steady_clock::duration idle) override;

  std::atomic<int> sessions{0};
  std::string LastInbound() {
    std::lock_guard<std::mutex> lock(mu_);
    return last_inbound_;
  }
  void SetLastInbound(std::string tag) {
    std::lock_guard<std::mutex> lock(mu_);
    last_inbound_ = std::move(tag);
  }

 private:
  TestContext& ctx_;
  std::mutex mu_;
  std::string last_inbound_;
};

class TestContext final : public adapter::Context, public adapter::OutboundManager {
 public:
  TestContext() : work_(asio::make_work_guard(io_)), router_(*this) {
    RegisterUdpTransport(regs_);
    RegisterTcpTransport(regs_);
    RegisterTlsTransport(regs_);
    RegisterHttpsTransport(regs_);
    RegisterQuicTransport(regs_);
    RegisterH3Transport(regs_);
    RegisterLocalTransport(regs_);
    RegisterDhcpTransport(regs_);
    RegisterFakeIPTransport(regs_);
    RegisterInbound(regs_);
    outbound::RegisterDirect(regs_);
    outbound::RegisterBlock(regs_);
    outbound::RegisterSocks(regs_);
    outbound::RegisterHttp(regs_);
    log_ = std::make_shared<adapter::LogFactory>(adapter::Level::kDebug);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TestContext() override {
    Stop();
  }

  // Stops the worker; I/O objects may be dropped afterwards.
  void Stop() {
    if (!thread_.joinable()) return;
    work_.reset();
    io_.stop();
    thread_.join();
  }

  // --- Context ---
  const adapter::Registries& registries() const override { return regs_; }
  adapter::OutboundManager& outbounds() override { return *this; }
  adapter::Router& router() override { return router_; }
  adapter::URLTestHistory& urltest_history() override { return history_; }
  adapter::Resolver& resolver() override { return dns_ != nullptr ? static_cast<adapter::Resolver&>(*dns_) : *system_; }
  utls::ech::ConfigSource* ech_source() override { return dns_.get(); }
  const std::shared_ptr<adapter::LogFactory>& log_factory() override { return log_; }
  Executor NextExecutor() override { return worker_; }
  std::span<const Executor> Workers() override { return {&worker_, 1}; }
  Executor BlockingExecutor() override { return worker_; }

  // --- OutboundManager ---
  adapter::Outbound* Find(std::string_view tag) const override {
    for (const auto& o : outbounds_) {
      if (o->Tag() == tag) return o.get();
    }
    return nullptr;
  }
  std::vector<adapter::Outbound*> All() const override {
    std::vector<adapter::Outbound*> v;
    for (const auto& o : outbounds_) v.push_back(o.get());
    return v;
  }
  adapter::Outbound* Default() const override { return outbounds_.empty() ? nullptr : outbounds_.front().get(); }

  // Adds and starts an outbound of the registry.
  failure::Status AddOutbound(std::string_view json) {
    tree::Tree t = JSON(json);
    const auto* e = regs_.outbound.Find(t["type"].get<std::string>());
    if (e == nullptr) return failure::Fail("no outbound type " + t["type"].get<std::string>());
    OSTREL_TRY_ASSIGN(auto o, e->decode(t, "outbounds[0]"));
    OSTREL_TRY_ASSIGN(auto out,
                      e->create(*this, router_, log_->NewLogger("outbound"), t["tag"].get<std::string>(), o.value));
    for (auto stage : {adapter::StartStage::kInitialize, adapter::StartStage::kStart}) {
      if (auto s = out->Start(stage, scope_); !s) return s;
    }
    outbounds_.push_back(std::move(out));
    return {};
  }

  // Builds the "dns" (and "route") sections of a document: transports by
  // the registry (plus `extra` ones by tag), rule sets, the router; then
  // starts them, as an instance would. `cache` may be null.
  failure::Status Build(std::string_view doc_text, cache::CacheFile* cache = nullptr,
                        std::map<std::string, adapter::DNSTransport*> extra = {}) {
    tree::Tree doc = JSON(doc_text);
    tree::Tree dns = doc.contains("dns") ? doc["dns"] : tree::Tree();
    tree::Tree route = doc.contains("route") ? doc["route"] : tree::Tree();
    if (dns.is_object() && dns.contains("servers")) {
      for (std::size_t i = 0; i < dns["servers"].size(); ++i) {
        const tree::Tree& s = dns["servers"][i];
        std::string tag = s["tag"].get<std::string>();
        if (extra.count(tag) != 0) continue;
        const auto* e = regs_.dns_transport.Find(s["type"].get<std::string>());
        if (e == nullptr) return failure::Fail("no DNS type " + s["type"].get<std::string>());
        OSTREL_TRY_ASSIGN(auto o, e->decode(s, "dns.servers[" + std::to_string(i) + "]"));
        OSTREL_TRY_ASSIGN(auto t, e->create(*this, router_, log_->NewLogger("dns/" + tag), tag, o.value));
        transports_.push_back(std::move(t));
      }
    }
    OSTREL_TRY_ASSIGN(auto sets, ruleset::Manager::Create(route, log_->NewLogger("rule-set")));
    sets_ = std::move(sets);
    auto lookup = [this, extra](std::string_view tag) -> adapter::DNSTransport* {
      if (auto it = extra.find(std::string(tag)); it != extra.end()) return it->second;
      for (const auto& t : transports_) {
        if (t->Tag() == tag) return t.get();
      }
      return nullptr;
    };
    OSTREL_TRY_ASSIGN(auto r, Router::Create(*this, dns, route, lookup, sets_.get(), cache, log_->NewLogger("dns")));
    dns_ = std::move(r);
    if (auto s = sets_->Load(); !s) return s;
    for (auto stage : {adapter::StartStage::kInitialize, adapter::StartStage::kStart, adapter::StartStage::kPostStart,
                       adapter::StartStage::kStarted}) {
      for (auto& t : transports_) {
        if (auto s = t->Start(stage, scope_); !s) return s;
      }
      if (auto s = dns_->Start(stage, scope_); !s) return s;
    }
    return {};
  }

  // Creates and starts an inbound of the registry.
  failure::Result<adapter::InboundPtr> StartInbound(std::string_view json) {
    tree::Tree t = JSON(json);
    const auto* e = regs_.inbound.Find(t["type"].get<std::string>());
    OSTREL_TRY_ASSIGN(auto o, e->decode(t, "inbounds[0]"));
    auto in = e->create(*this, router_, log_->NewLogger("inbound"), t["tag"].get<std::string>(), o.value);
    if (!in) return in;
    for (auto stage : {adapter::StartStage::kInitialize, adapter::StartStage::kStart}) {
      OSTREL_RETURN_IF_ERROR((*in)->Start(stage, scope_));
    }
    return in;
  }

  Router& dns() { return *dns_; }
  ruleset::Manager& sets() { return *sets_; }
  adapter::DNSTransport* transport(std::string_view tag) {
    for (auto& t : transports_) {
      if (t->Tag() == tag) return t.get();
    }
    return nullptr;
  }
  HijackRouter& hijack() { return router_; }
  Executor executor() { return worker_; }

  // Runs `op` on the worker and waits for it.
  template <class T>
  T Run(Awaitable<T> op) {
    std::promise<T> done;
    auto f = done.get_future();
    asio::co_spawn(worker_, std::move(op), [&done](std::exception_ptr e, T v) {
      if (e) {
        done.set_exception(e);
      } else {
        done.set_value(std::move(v));
      }
    });
    return f.get();
  }

  // One exchange through the router.
  failure::Result<Bytes> Ask(const std::string& name, std::uint16_t type, ExchangeOptions o = {}) {
    auto q = BuildQuery(name, type, 0x1234);
    EXPECT_TRUE(q.has_value());
    return Run(dns_->Exchange(worker_, *q, o));
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  Executor worker_ = io_.get_executor();
  adapter::Registries regs_;
  adapter::URLTestHistory history_;
  std::unique_ptr<adapter::Resolver> system_ = adapter::NewSystemResolver();
  std::shared_ptr<adapter::LogFactory> log_;
  HijackRouter router_;
  adapter::StartScope scope_;
  std::vector<adapter::OutboundPtr> outbounds_;
  std::vector<adapter::DNSTransportPtr> transports_;
  std::unique_ptr<ruleset::Manager> sets_;
  std::unique_ptr<Router> dns_;
  std::thread thread_;
};

inline Awaitable<void> HijackRouter::RouteStream(adapter::StreamPtr client, adapter::Metadata md) {
  ++sessions;
  SetLastInbound(md.inbound_tag);
  co_await ctx_.dns().ServeStream(*client, md);
  client->Close();
}

inline Awaitable<void> HijackRouter::RoutePacket(adapter::PacketConnPtr client, adapter::Metadata md,
                                                 std::chrono::steady_clock::duration idle) {
  ++sessions;
  SetLastInbound(md.inbound_tag);
  co_await ctx_.dns().ServePacket(*client, md, idle);
  client->Close();
}

// A loopback port (UDP and TCP) that was free a moment ago.
inline std::uint16_t FreePort() {
  for (;;) {
    asio::io_context io;
    asio::ip::udp::socket u(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::uint16_t port = u.local_endpoint().port();
    ErrorCode ec;
    asio::ip::tcp::acceptor t(io);
    t.open(asio::ip::tcp::v4(), ec);
    t.bind(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) return port;
  }
}

// The addresses of a reply as texts.
inline std::vector<std::string> Addresses(const Bytes& reply) {
  std::vector<std::string> out;
  for (const auto& a : AnswerAddresses(reply)) out.push_back(a.String());
  return out;
}

// One blocking UDP query to 127.0.0.1:port; the reply, or empty after 3 s.
inline Bytes UdpQuery(std::uint16_t port, const Bytes& query) {
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
  timeval tv{3, 0};
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  s.send_to(asio::buffer(query), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  Bytes buf(65535);
  asio::ip::udp::endpoint from;
  ErrorCode ec;
  std::size_t n = s.receive_from(asio::buffer(buf), from, 0, ec);
  if (ec) return {};
  buf.resize(n);
  return buf;
}

// One query over TCP to 127.0.0.1:port; the reply, or empty.
inline Bytes TcpQuery(std::uint16_t port, const Bytes& query) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  ErrorCode ec;
  s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return {};
  timeval tv{3, 0};
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  Bytes framed = Frame(query);
  asio::write(s, asio::buffer(framed), ec);
  std::uint8_t len[2];
  asio::read(s, asio::buffer(len), ec);
  if (ec) return {};
  Bytes reply(static_cast<std::size_t>((len[0] << 8) | len[1]));
  asio::read(s, asio::buffer(reply), ec);
  if (ec) return {};
  return reply;
}

}  // namespace ostrel::proxycore::dns::testing

#endif  // OSTREL_INTERNAL_PROXYCORE_DNS_DNSTEST_TEST_H_
