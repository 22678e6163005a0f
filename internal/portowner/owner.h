#ifndef OSTREL_INTERNAL_PORTOWNER_OWNER_H_
#define OSTREL_INTERNAL_PORTOWNER_OWNER_H_

// Which process listens on a TCP port: lsof first, then /proc.

#include <functional>
#include <optional>
#include <string>

namespace ostrel::portowner {

struct Owner {
  int pid = 0;
  std::string exe;  // executable path, possibly empty

  // The display name: an application bundle's name ("Foo" for
  // /opt/Foo.app/Contents/MacOS/foo), else the file name without ".exe".
  std::string Name() const;

  friend bool operator==(const Owner&, const Owner&) = default;
};

struct Options {
  // The lsof to run; empty result: none. Empty function: lsof on PATH, else
  // /usr/bin/lsof or /usr/sbin/lsof.
  std::function<std::string()> find_lsof;
  std::string proc_root = "/proc";
};

// The process listening on `port`; nullopt when none is found or the port is
// outside 1..65535.
std::optional<Owner> Listening(int port, const Options& opts = {});

// The two ways, each on its own (tests).
std::optional<Owner> ViaLsof(int port, const Options& opts = {});
std::optional<Owner> ViaProc(int port, const Options& opts = {});

}  // namespace ostrel::portowner

#endif  // OSTREL_INTERNAL_PORTOWNER_OWNER_H_
