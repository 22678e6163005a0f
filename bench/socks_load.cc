// Short-connection load: N concurrent clients, each in a loop opening a
// connection (through a SOCKS5 proxy, or straight to the web server),
// fetching one small file over HTTP/1.1 and closing, for a fixed time.
// Prints one line:
//   conns <n> errors <n> seconds <s> rate <conns/s> p50_us <t> p99_us <t>
// where the times run from the start of the connect to the response's last
// byte.
//
//   ostrel_socks_load --target 127.0.0.1:8080 --path /1k.bin
//                     [--socks 127.0.0.1:1080] [--name localhost]
//                     [--clients 64] [--seconds 10] [--threads 4]
//
// With --name the SOCKS5 request names that host (at the target's port)
// instead of giving the target's address.
//
// The clients are spread over `threads` event loops, so that the load
// generator is not what limits the rate.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

struct Options {
  tcp::endpoint target;
  bool via_socks = false;
  tcp::endpoint socks;
  std::string path = "/";
  std::string name;  // asked for by name when set
  int clients = 64;
  int seconds = 10;
  int threads = 4;
};

bool ParseEndpoint(std::string_view text, tcp::endpoint& out) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(std::string(text.substr(0, colon)), ec);
  if (ec) return false;
  int port = std::atoi(std::string(text.substr(colon + 1)).c_str());
  if (port <= 0 || port > 65535) return false;
  out = tcp::endpoint(addr, static_cast<unsigned short>(port));
  return true;
}

struct Stats {
  std::vector<std::int64_t> micros;  // per finished connection
  long errors = 0;
};

// One fetch; false on any failure (the connection counts as an error).
asio::awaitable<bool> FetchOnce(const Options& o, const std::string& request, std::vector<char>& buf) {
  tcp::socket s(co_await asio::this_coro::executor);
  auto [cec] = co_await s.async_connect(o.via_socks ? o.socks : o.target, kTok);
  if (cec) co_return false;
  s.set_option(tcp::no_delay(true));
  if (o.via_socks) {
    const std::uint8_t hello[] = {5, 1, 0};
    if (auto [e, n] = co_await asio::async_write(s, asio::buffer(hello), kTok); e) co_return false;
    std::uint8_t choice[2];
    if (auto [e, n] = co_await asio::async_read(s, asio::buffer(choice), kTok); e || choice[1] != 0) co_return false;
    std::vector<std::uint8_t> req = {5, 1, 0};
    if (!o.name.empty()) {
      req.push_back(3);
      req.push_back(static_cast<std::uint8_t>(o.name.size()));
      req.insert(req.end(), o.name.begin(), o.name.end());
    } else if (o.target.address().is_v4()) {
      req.push_back(1);
      auto b = o.target.address().to_v4().to_bytes();
      req.insert(req.end(), b.begin(), b.end());
    } else {
      req.push_back(4);
      auto b = o.target.address().to_v6().to_bytes();
      req.insert(req.end(), b.begin(), b.end());
    }
    req.push_back(static_cast<std::uint8_t>(o.target.port() >> 8));
    req.push_back(static_cast<std::uint8_t>(o.target.port() & 0xff));
    if (auto [e, n] = co_await asio::async_write(s, asio::buffer(req), kTok); e) co_return false;
    // Version, code, reserved, address type; then the bound address.
    std::uint8_t rep[4];
    if (auto [e, n] = co_await asio::async_read(s, asio::buffer(rep), kTok); e || rep[1] != 0) co_return false;
    std::size_t rest = rep[3] == 1 ? 4 + 2 : rep[3] == 4 ? 16 + 2 : 0;
    if (rest == 0) co_return false;
    std::uint8_t bound[18];
    if (auto [e, n] = co_await asio::async_read(s, asio::buffer(bound, rest), kTok); e) co_return false;
  }
  if (auto [e, n] = co_await asio::async_write(s, asio::buffer(request), kTok); e) co_return false;
  // Reads the head, then the body as Content-Length says.
  std::size_t have = 0, want = 0;
  for (;;) {
    if (have == buf.size()) buf.resize(buf.size() * 2);
    auto [e, n] = co_await s.async_read_some(asio::buffer(buf.data() + have, buf.size() - have), kTok);
    if (e) co_return false;
    have += n;
    if (want == 0) {
      std::string_view v(buf.data(), have);
      auto end = v.find("\r\n\r\n");
      if (end == std::string_view::npos) continue;
      if (!v.starts_with("HTTP/1.1 200")) co_return false;
      auto cl = v.find("Content-Length: ");
      if (cl == std::string_view::npos || cl > end) co_return false;
      want = end + 4 + std::strtoul(buf.data() + cl + 16, nullptr, 10);
    }
    if (have >= want) break;
  }
  boost::system::error_code ig;
  s.close(ig);
  co_return true;
}

asio::awaitable<void> Client(const Options& o, Clock::time_point until, Stats& st) {
  const std::string request = "GET " + o.path + " HTTP/1.1\r\nHost: " + o.target.address().to_string() +
                              "\r\nConnection: close\r\n\r\n";
  std::vector<char> buf(4096);
  while (Clock::now() < until) {
    auto start = Clock::now();
    bool ok = co_await FetchOnce(o, request, buf);
    if (ok) {
      st.micros.push_back(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
    } else {
      ++st.errors;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  bool have_target = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view k = argv[i], v = argv[i + 1];
    if (k == "--target") {
      have_target = ParseEndpoint(v, o.target);
    } else if (k == "--socks") {
      o.via_socks = ParseEndpoint(v, o.socks);
      if (!o.via_socks) have_target = false;
    } else if (k == "--path") {
      o.path = std::string(v);
    } else if (k == "--name") {
      o.name = std::string(v.substr(0, 255));
    } else if (k == "--clients") {
      o.clients = std::max(1, std::atoi(argv[i + 1]));
    } else if (k == "--seconds") {
      o.seconds = std::max(1, std::atoi(argv[i + 1]));
    } else if (k == "--threads") {
      o.threads = std::max(1, std::atoi(argv[i + 1]));
    } else {
      have_target = false;
      break;
    }
  }
  if (!have_target) {
    std::fprintf(stderr,
                 "usage: %s --target ip:port [--path /file] [--socks ip:port] [--name host] [--clients 64] "
                 "[--seconds 10] [--threads 4]\n",
                 argv[0]);
    return 2;
  }
  const int threads = std::min(o.threads, o.clients);
  std::vector<Stats> per_thread(static_cast<std::size_t>(threads));
  const auto start = Clock::now();
  const auto until = start + std::chrono::seconds(o.seconds);
  {
    std::vector<std::jthread> loops;
    for (int t = 0; t < threads; ++t) {
      loops.emplace_back([&, t] {
        asio::io_context io(1);
        Stats& st = per_thread[static_cast<std::size_t>(t)];
        for (int c = t; c < o.clients; c += threads) asio::co_spawn(io, Client(o, until, st), asio::detached);
        io.run();
      });
    }
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  Stats st;
  for (const Stats& s : per_thread) {
    st.micros.insert(st.micros.end(), s.micros.begin(), s.micros.end());
    st.errors += s.errors;
  }
  std::sort(st.micros.begin(), st.micros.end());
  auto pct = [&](double p) -> std::int64_t {
    if (st.micros.empty()) return 0;
    return st.micros[std::min(st.micros.size() - 1, static_cast<std::size_t>(p * static_cast<double>(st.micros.size())))];
  };
  std::printf("conns %zu errors %ld seconds %.2f rate %.1f p50_us %lld p99_us %lld\n", st.micros.size(), st.errors,
              secs, static_cast<double>(st.micros.size()) / secs, static_cast<long long>(pct(0.50)),
              static_cast<long long>(pct(0.99)));
  return st.micros.empty() ? 1 : 0;
}
