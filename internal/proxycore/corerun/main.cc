// ostrel_corerun: runs the proxy core on a configuration document until
// SIGINT or SIGTERM.
//
//   ostrel_corerun [-check] [-workers N] [-relay-budget-mb N] config.json
//
// -relay-budget-mb: what all tunnels together may hold beyond their small
// buffers (default 256).

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "internal/proxycore/adapter/relay.h"
#include "internal/proxycore/instance/instance.h"
#include "internal/proxycore/stat/stat.h"

namespace {

using namespace ostrel::proxycore;

int Usage() {
  std::fprintf(stderr, "usage: ostrel_corerun [-check] [-workers N] [-relay-budget-mb N] config.json\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool check = false;
  int workers = 0;
  long long relay_budget_mb = -1;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-check") == 0) {
      check = true;
    } else if (std::strcmp(argv[i], "-workers") == 0 && i + 1 < argc) {
      workers = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "-relay-budget-mb") == 0 && i + 1 < argc) {
      relay_budget_mb = std::atoll(argv[++i]);
      if (relay_budget_mb < 0) return Usage();
    } else if (argv[i][0] == '-') {
      return Usage();
    } else {
      path = argv[i];
    }
  }
  if (path == nullptr) return Usage();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "ostrel_corerun: open %s: %s\n", path, std::strerror(errno));
    return 1;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  std::string json = ss.str();

  auto regs = instance::DefaultRegistries();
  if (check) {
    auto s = instance::Check(regs, json);
    if (!s) {
      std::fprintf(stderr, "%s config: %s\n", std::string(instance::kName).c_str(), s.error().message.c_str());
      return 1;
    }
    return 0;
  }
  adapter::RaiseDescriptorLimit();
  // Signals are taken by sigwait below, never by a worker thread.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto opts = instance::Parse(regs, json);
  if (!opts) {
    std::fprintf(stderr, "%s config: %s\n", std::string(instance::kName).c_str(), opts.error().message.c_str());
    return 1;
  }
  instance::InstanceOptions io;
  io.workers = workers;
  if (relay_budget_mb >= 0) io.relay_budget = static_cast<std::size_t>(relay_budget_mb) << 20;
  auto inst = instance::Instance::Create(regs, std::move(*opts), io);
  if (!inst) {
    std::fprintf(stderr, "%s: %s\n", std::string(instance::kName).c_str(), inst.error().message.c_str());
    return 1;
  }
  auto tracker = std::make_shared<stat::Tracker>();
  (*inst)->router().AppendTracker(tracker);
  if (auto s = (*inst)->Start(); !s) {
    std::fprintf(stderr, "%s start: %s\n", std::string(instance::kName).c_str(), s.error().message.c_str());
    return 1;
  }
  int sig = 0;
  sigwait(&set, &sig);
  auto totals = tracker->GetTotals();
  if (auto s = (*inst)->Close(); !s) {
    std::fprintf(stderr, "%s close: %s\n", std::string(instance::kName).c_str(), s.error().message.c_str());
    return 1;
  }
  std::fprintf(stderr, "upload %lld bytes, download %lld bytes\n", static_cast<long long>(totals.upload),
               static_cast<long long>(totals.download));
  return 0;
}
