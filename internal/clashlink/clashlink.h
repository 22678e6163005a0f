#ifndef OSTREL_INTERNAL_CLASHLINK_CLASHLINK_H_
#define OSTREL_INTERNAL_CLASHLINK_CLASHLINK_H_

// Whether this program handles clash:// links on the desktop: taking the
// scheme over (remembering who had it), giving it back, and noticing when
// the user or another program took it away since. The desktop's registry
// is behind System; the state lives in one small JSON file, removed when
// empty.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/failure/error.h"

namespace ostrel::clashlink {

struct State {
  bool have = false;     // a take-over started; previous is valid
  std::string previous;  // the handler before ("" for none or ourselves)
  bool taken = false;    // the desktop confirmed this program
  std::string ours;      // the desktop id this program registered
  bool cancelled = false;  // switched off before the desktop confirmed

  bool Empty() const { return *this == State{}; }
  friend bool operator==(const State&, const State&) = default;
};

class System {
 public:
  virtual ~System() = default;
  virtual failure::Result<std::string> Current() = 0;  // the handler's desktop id now
  virtual std::string ID() = 0;                         // this program's desktop id
  virtual failure::Status Restore(const std::string& previous) = 0;
  virtual failure::Result<std::string> Snapshot() = 0;  // our own id counts as ""
  virtual bool Supported() = 0;
  virtual failure::Status TakeOver() = 0;
};

inline constexpr std::string_view kNotYet = "the system has not made Ostrel the clash:// handler yet";
inline constexpr std::string_view kUnsupported = "this system or build cannot open clash:// links";

class Manager {
 public:
  using LogFn = std::function<void(const std::string&)>;
  // Reads the state (missing, unreadable or undecodable: empty) and, when
  // supported, reconciles once.
  static std::unique_ptr<Manager> Open(std::string path, System& sys, LogFn log = {});

  bool Supported() { return sys_.Supported(); }
  // Reconciles with the desktop; whether handling is on.
  bool On();
  failure::Status Set(bool on);
  State Saved();

 private:
  Manager(std::string path, System& sys, LogFn log) : path_(std::move(path)), sys_(sys), log_(std::move(log)) {}
  bool Reconcile();
  failure::Status Save();
  failure::Status TakeOver();
  failure::Status GiveBack();
  void Log(const std::string& s) const {
    if (log_) log_(s);
  }

  std::string path_;
  System& sys_;
  LogFn log_;
  std::mutex mu_;
  State st_;
};

std::string EncodeState(const State& s);
State DecodeState(std::string_view json);

}  // namespace ostrel::clashlink

#endif  // OSTREL_INTERNAL_CLASHLINK_CLASHLINK_H_
