#ifndef OSTREL_INTERNAL_PROXYCORE_SSH_SESSION_H_
#define OSTREL_INTERNAL_PROXYCORE_SSH_SESSION_H_

// The SSH session of one outbound, its thread, and the channel streams.

#include <memory>
#include <string>

#include "internal/failure/error.h"
#include "internal/proxycore/adapter/dialer.h"
#include "internal/proxycore/adapter/log.h"
#include "internal/proxycore/adapter/outbound.h"
#include "internal/proxycore/adapter/stream.h"
#include "internal/proxycore/ssh/ssh.h"

namespace ostrel::proxycore::ssh {

class Core;

// Whether `text` holds an SSH public key ("type base64 [comment]", also
// after the host names of a known_hosts line).
bool IsPublicKey(const std::string& text);

class Session {
 public:
  Session(Options options, std::unique_ptr<adapter::Dialer> dialer, adapter::Logger log = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // A direct-tcpip channel to `dest`, on the session (made first when there
  // is none). A session found broken is made anew once.
  Awaitable<failure::Result<adapter::StreamPtr>> Dial(adapter::ConnContext& ctx, const adapter::Destination& dest);

  failure::Status Start(adapter::StartStage stage, adapter::StartScope& scope) {
    return dialer_->Start(stage, scope);
  }
  // Ends the session and joins its thread; open streams fail, later dials
  // too. Idempotent.
  void Close();

 private:
  std::unique_ptr<adapter::Dialer> dialer_;
  std::shared_ptr<Core> core_;
};

}  // namespace ostrel::proxycore::ssh

#endif  // OSTREL_INTERNAL_PROXYCORE_SSH_SESSION_H_
