// The connectivity diagnosis: this computer's own network (plain TCP
// connections past the engine), then the line in use (latency tests through
// the engine), summed up in one verdict. The line is probed even when nothing
// direct gets out, to tell a blocked direct path from no network at all.

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/daemon/observe/observe.h"
#include "internal/daemon/observe/probe.h"

namespace ostrel::daemon::observe {

namespace {

using namespace std::chrono_literals;

// Public resolvers that answer TCP on 443: two in mainland China, then two
// global ones.
constexpr std::string_view kLocalTargets[] = {"223.5.5.5:443", "119.29.29.29:443", "1.1.1.1:443", "8.8.8.8:443"};
constexpr int kLocalSamples = 10;
constexpr int kLineSamples = 6;
constexpr auto kFindLimit = 2000ms;
constexpr auto kSampleLimit = 1500ms;
constexpr auto kSamplePause = 120ms;
constexpr auto kLineLimit = 4s;

bool AllLost(const api::Probe& p) { return p.samples > 0 && p.lost == p.samples; }

std::int64_t MsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

// The interface of the default route that is not a tunnel, from the
// kernel's IPv4 routing table; empty when there is none.
std::string PhysicalInterface() {
  std::ifstream in("/proc/net/route");
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string iface, dest;
    f >> iface >> dest;
    if (dest != "00000000") continue;
    if (iface.starts_with("tun") || iface.starts_with("utun") || iface.starts_with("ostrel") ||
        iface.starts_with("wg")) {
      continue;
    }
    return iface;
  }
  return {};
}

}  // namespace

void Pause(const core::Context& ctx, std::chrono::milliseconds d) {
  const auto end = std::chrono::steady_clock::now() + d;
  while (!ctx.Done()) {
    const auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, 20ms));
  }
}

Dialed DialDirect(const std::string& host_port, std::chrono::milliseconds limit, bool physical) {
  Dialed out;
  const std::size_t colon = host_port.rfind(':');
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(host_port.c_str() + colon + 1)));
  if (::inet_pton(AF_INET, host_port.substr(0, colon).c_str(), &addr.sin_addr) != 1) return out;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return out;
  if (physical) {
    // In enhanced mode the default route leads into the engine's tunnel;
    // binding to the physical interface keeps this probe apart from the
    // node. Without the right to bind, the result is marked dependent.
    const std::string iface = PhysicalInterface();
    out.independent = !iface.empty() && ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, iface.c_str(),
                                                     static_cast<socklen_t>(iface.size())) == 0;
  }
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) == 1) {
      int err = 0;
      socklen_t len = sizeof(err);
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      rc = err == 0 ? 0 : -1;
    }
  }
  out.connected = rc == 0;
  ::close(fd);
  return out;
}

void Score(api::Probe& p, const std::vector<std::int64_t>& ms, const Limits& limits) {
  p.avg_ms = 0;
  p.jitter_ms = 0;
  if (!ms.empty()) {
    std::int64_t sum = 0;
    for (std::int64_t v : ms) sum += v;
    p.avg_ms = sum / static_cast<std::int64_t>(ms.size());
  }
  if (ms.size() >= 2) {
    std::int64_t diff = 0;
    for (std::size_t i = 1; i < ms.size(); ++i) diff += std::abs(ms[i] - ms[i - 1]);
    p.jitter_ms = diff / static_cast<std::int64_t>(ms.size() - 1);
  }
  p.bad = p.samples == 0 || p.lost * 100 >= p.samples * limits.lost_percent || p.avg_ms > limits.avg_ms ||
          p.jitter_ms > limits.jitter_ms;
}

std::string Verdict(const api::Probe& local, bool running, const api::Probe* line) {
  // Nothing direct gets out, but a line that answers at all means the
  // computer is online and something blocks the direct path.
  if (AllLost(local)) return line != nullptr && line->lost < line->samples ? "blocked" : "offline";
  if (local.bad) return "local";
  if (!running) return "off";
  if (line != nullptr && line->bad) return "line";
  return "ok";
}

api::Probe Slice::ProbeLocal(const core::Context& ctx, bool tun) {
  const Dialer& dial = peers_.dial ? peers_.dial : Dialer(DialDirect);
  api::Probe p;
  for (std::string_view t : kLocalTargets) {
    if (ctx.Done()) break;
    const Dialed d = dial(std::string(t), kFindLimit, tun);
    if (!d.independent) p.not_independent = true;
    if (d.connected) {
      p.target = std::string(t);
      break;
    }
  }
  if (p.target.empty()) {
    p.samples = p.lost = static_cast<std::int64_t>(std::size(kLocalTargets));
    p.bad = true;
    return p;
  }
  std::vector<std::int64_t> ms;
  for (int i = 0; i < kLocalSamples && !ctx.Done(); ++i) {
    ++p.samples;
    const auto start = std::chrono::steady_clock::now();
    const Dialed d = dial(p.target, kSampleLimit, tun);
    if (!d.independent) p.not_independent = true;
    if (d.connected) {
      ms.push_back(MsSince(start));
    } else {
      ++p.lost;
    }
    Pause(ctx, kSamplePause);
  }
  Score(p, ms, kLocalLimits);
  return p;
}

api::Probe Slice::ProbeLine(const core::Context& ctx, const std::string& node, const std::string& url) {
  api::Probe p;
  p.target = node;
  std::vector<std::int64_t> ms;
  const std::shared_ptr<core::Core> engine = kernel_.Engine();
  for (int i = 0; i < kLineSamples && !ctx.Done(); ++i) {
    ++p.samples;
    auto r = engine->Test(ctx, {node}, url, kLineLimit);
    if (!r || r->empty() || !r->front().error.empty() || r->front().ms == 0) {
      ++p.lost;
    } else {
      ms.push_back(r->front().ms);
    }
  }
  Score(p, ms, kLineLimits);
  return p;
}

api::Diagnosis Slice::Diagnose(const core::Context& ctx) {
  api::Diagnosis d;
  d.checked_at = core::Instant(std::chrono::system_clock::now());
  const std::shared_ptr<core::Core> engine = kernel_.Engine();
  const bool running = engine->Running();
  const bool tun = running && kernel_.Status().tun;
  d.local = ProbeLocal(ctx, tun);
  std::optional<api::Probe> line;
  if (running) {
    std::string node, url;
    {
      auto lock = kernel_.Lock();
      url = kernel_.ProfileLocked().test_url;
      if (auto groups = kernel_.GroupStatesLocked()) {
        for (const core::GroupState& g : *groups) {
          if (g.type != "select") continue;
          node = g.now.empty() ? g.selected : g.now;
          break;
        }
      }
    }
    if (!node.empty() && node != "DIRECT" && node != "REJECT") {
      line = ProbeLine(ctx, node, url);
      d.node = node;
    }
  }
  d.line = line;
  d.verdict = Verdict(d.local, running, line ? &*line : nullptr);
  std::lock_guard lock(diag_mu_);
  last_diag_ = d;
  return d;
}

std::optional<api::Diagnosis> Slice::LastDiagnosis() const {
  std::lock_guard lock(diag_mu_);
  return last_diag_;
}

}  // namespace ostrel::daemon::observe
