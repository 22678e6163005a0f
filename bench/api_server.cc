// The service as `ostrel daemon run` holds it, for the API benchmark: the
// data-folder lock, the service over the in-process engine on the folder's
// profile (the starter profile in a new folder), the engine started, and
// the API served until SIGINT or SIGTERM.
//
//   ostrel_api_server HOME ADDR

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "internal/core/inproc/engine.h"
#include "internal/daemon/api/server.h"
#include "internal/daemon/service.h"
#include "internal/instance/instance.h"

using namespace ostrel;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s HOME ADDR\n", argv[0]);
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto lock = instance::Acquire(argv[1]);
  if (!lock) {
    std::fprintf(stderr, "lock: %s\n", lock.error().message.c_str());
    return 1;
  }
  daemon::ServiceOptions o;
  o.home = argv[1];
  o.core = std::make_shared<core::inproc::Core>();
  o.sys = daemon::NoSystemProxy();
  auto svc = daemon::Service::New(std::move(o));
  if (!svc) {
    std::fprintf(stderr, "service: %s\n", svc.error().message.c_str());
    return 1;
  }
  if (auto st = (*svc)->Start(false, false); !st) {
    std::fprintf(stderr, "start: %s\n", st.error().message.c_str());
    return 1;
  }
  core::Context ctx = core::Context().WithCancel();
  std::thread signals([&] {
    int sig = 0;
    sigwait(&set, &sig);
    ctx.Cancel();
  });
  signals.detach();
  daemon::RunOptions ro;
  ro.addr = argv[2];
  auto st = daemon::Run(ctx, **svc, ro);
  if (!st) {
    std::fprintf(stderr, "run: %s\n", st.error().message.c_str());
    return 1;
  }
  return 0;
}
