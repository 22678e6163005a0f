// ostrel_helperd: a stand-in for the root helper. Serves the helper
// protocol over the in-process engine on a Unix socket until SIGINT or
// SIGTERM, then stops the engine and removes the socket.
//
//   ostrel_helperd --socket PATH --owner-uid UID
//
// Only the owner and root may connect. Run as root it serves root alone:
// nothing here checks the configurations a root engine would be asked to
// run. The engine dials public targets only for fetches, downloads and
// group probes.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "internal/core/inproc/engine.h"
#include "internal/core/remote/handler.h"
#include "internal/core/remote/server.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"
#include "internal/version/version.h"

namespace {

using namespace ostrel;

int Usage() {
  std::fprintf(stderr, "usage: ostrel_helperd --socket PATH --owner-uid UID\n");
  return 2;
}

void Log(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

}  // namespace

int main(int argc, char** argv) {
  std::string socket;
  long long owner = -1;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--socket" && i + 1 < argc) {
      socket = argv[++i];
    } else if (a == "--owner-uid" && i + 1 < argc) {
      char* end = nullptr;
      owner = std::strtoll(argv[++i], &end, 10);
      if (end == nullptr || *end != '\0' || owner < 0) return Usage();
    } else {
      return Usage();
    }
  }
  if (socket.empty() || owner < 0) return Usage();

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto engine = std::make_shared<core::inproc::Core>();
  engine->SetPublicTargetsOnly(true);
  remote::Handler handler(engine, std::string(version::kVersion));

  const bool root = ::geteuid() == 0;
  const uid_t owner_uid = static_cast<uid_t>(owner);
  remote::Server::Options opts;
  opts.socket = socket;
  opts.owner_uid = static_cast<int>(owner);
  opts.admit = [root, owner_uid](int fd) {
    auto uid = remote::PeerUID(fd);
    if (uid && (*uid == 0 || (!root && *uid == owner_uid))) return true;
    const long long shown = uid ? static_cast<long long>(*uid) : -1;
    const std::string why = uid ? (root ? "a root helper serves root only" : "not the owner") : uid.error().message;
    Log(strfmt::Sprintf("ostrel helper: refused a connection from uid %d (%s)", shown, why));
    return false;
  };
  auto server = remote::Server::Listen(std::move(opts), handler.AsServe());
  if (!server) {
    Log("ostrel helper: " + server.error().message);
    return 1;
  }
  Log(strfmt::Sprintf("ostrel helper: serving local endpoint %s", socket));

  int sig = 0;
  sigwait(&set, &sig);
  (*server)->Stop();
  if (auto s = engine->Stop(); !s) Log(strfmt::Sprintf("ostrel helper: shutdown recovery: %v", s.error()));
  return 0;
}
