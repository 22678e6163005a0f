#ifndef OSTREL_INTERNAL_CORE_INPROC_OUTBOUND_CHECK_H_
#define OSTREL_INTERNAL_CORE_INPROC_OUTBOUND_CHECK_H_

// The engine's check of one node's outbound objects: the same decoding and
// building the document check runs on each outbound, so the compiler can
// stand in for a node the engine would refuse instead of losing the whole
// document.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/compile/nodes.h"
#include "internal/failure/error.h"
#include "internal/proxycore/adapter/registry.h"
#include "internal/proxycore/instance/instance.h"
#include "internal/proxycore/tls/tls.h"
#include "internal/tree/tree.h"

namespace ostrel::core::inproc {

// Checks outbounds one node at a time, each set built in one idle instance
// the checks share (not an instance per node). Holds the trust store and
// the TLS contexts while it lives, so that a thousand TLS nodes load the
// system roots once and build a context per TLS setting, not per node.
// Check may be called from many threads at once.
class OutboundChecker {
 public:
  OutboundChecker();

  // Fails with the engine's reason, its key path relative to the object:
  // "alter_id: ...", "tls: REALITY is not supported ...", coded
  // failure::kInvalid when the objects do not decode. `warnings`, when
  // given, receives the check's warnings ("uTLS fingerprint ... is
  // approximated").
  failure::Status Check(const std::vector<tree::Tree>& outbounds, const std::optional<tree::Tree>& endpoint,
                        std::vector<std::string>* warnings = nullptr) const;

 private:
  proxycore::adapter::Registries registries_;
  std::shared_ptr<const proxycore::tls::TrustStore> roots_;  // null when the system has none
  std::shared_ptr<const proxycore::tls::ContextHold> contexts_;  // one per TLS setting, not per node
  std::unique_ptr<proxycore::instance::Instance> context_;        // never started
  failure::Error no_context_;                                     // why context_ is null
};

// A compile::OutboundCheck backed by one OutboundChecker.
compile::OutboundCheck NewCompileCheck();

// Sets compile::NewOutboundCheck to NewCompileCheck. Programs that link the
// in-process engine call it at start, beside InstallRuleSetHooks.
void InstallOutboundCheckHook();

}  // namespace ostrel::core::inproc

#endif  // OSTREL_INTERNAL_CORE_INPROC_OUTBOUND_CHECK_H_
