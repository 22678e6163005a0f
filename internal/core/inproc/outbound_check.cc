/*
 * Tries out one node's outbound objects by decoding them and then building them inside an instance
 * that is created once, from empty options, and shared by the later checks. The constructor
 * prepares that instance, or keeps the error that prevented it. Check decodes, then builds, and
 * stops at the first failure with the list index cut from the message. The two free functions wrap
 * a checker in a callable and put the factory for it into the compiler's hook.
 */
#include "internal/core/inproc/outbound_check.h"

#include <cctype>
#include <span>
#include <string_view>
#include <utility>

#include "internal/core/inproc/boxcontext.h"
#include "internal/proxycore/adapter/log.h"
#include "internal/proxycore/instance/config.h"
#include "internal/proxycore/instance/instance.h"

namespace ostrel::core::inproc {

namespace {

namespace instance = proxycore::instance;
using tree::Tree;

// Keeps the warnings the outbounds log while they are built.
class WarningSink final : public proxycore::adapter::LogWriter {
 public:
  explicit WarningSink(std::vector<std::string>* out) : out_(out) {}
  void Write(proxycore::adapter::Level level, std::string_view text) override {
    // A null out_ is the usual case: the compiler's check passes no list, and the messages are
    // dropped.
    if (out_ != nullptr && level <= proxycore::adapter::Level::kWarn) out_->emplace_back(text);
  }

 private:
  std::vector<std::string>* out_;
};

// "outbounds[0].tls: x" -> "tls: x"; "outbounds[1]: x" -> "x". The index
// points into the little document made for the check, not the caller's.
std::string WithoutListPath(std::string message) {
  for (std::string_view list : {"outbounds[", "endpoints["}) {
    if (!message.starts_with(list)) continue;
    std::size_t i = list.size();
    while (i < message.size() && std::isdigit(static_cast<unsigned char>(message[i]))) ++i;
    if (i >= message.size() || message[i] != ']') break;
    ++i;
    // i may equal size() here; compare accepts that position and finds no match, so the message is
    // returned whole.
    if (message.compare(i, 2, ": ") == 0) return message.substr(i + 2);
    if (i < message.size() && message[i] == '.') return message.substr(i + 1);
    break;
  }
  return message;
}

}  // namespace

OutboundChecker::OutboundChecker()
    : registries_(BoxContext(nullptr)), contexts_(proxycore::tls::HoldContexts()) {
  // Without system roots each TLS outbound reports the failure itself.
  if (auto roots = proxycore::tls::SystemTrustStore()) roots_ = std::move(*roots);
  instance::InstanceOptions io;
  io.console_log = false;
  io.workers = 1;
  if (auto inst = instance::Instance::Create(registries_, instance::Options{}, io)) {
    context_ = std::move(*inst);
  } else {
    no_context_ = inst.error();
  }
}

failure::Status OutboundChecker::Check(const std::vector<Tree>& outbounds, const std::optional<Tree>& endpoint,
                                       std::vector<std::string>* warnings) const {
  instance::Options options;
  options.log.level = proxycore::adapter::Level::kWarn;
  std::span<const Tree> endpoints;
  if (endpoint) endpoints = std::span(&*endpoint, 1);
  // What does not decode is wrong in the objects themselves.
  if (auto s = instance::DecodeOutbounds(registries_, outbounds, endpoints, options); !s) {
    return failure::Fail(WithoutListPath(s.error().message), failure::kInvalid);
  }
  // Comes after decoding, so malformed objects are still reported as kInvalid when the shared
  // instance could not be created.
  if (!context_) return failure::Fail(no_context_);
  auto s = context_->CheckOutbounds(options, std::make_shared<WarningSink>(warnings));
  if (!s) return failure::Fail(WithoutListPath(s.error().message));
  return {};
}

compile::OutboundCheck NewCompileCheck() {
  // Copies of the returned callable share this checker, and with it the trust store and TLS
  // contexts, until the last copy goes.
  auto checker = std::make_shared<const OutboundChecker>();
  return [checker](const compile::NodeObjects& objects) { return checker->Check(objects.outbounds, objects.endpoint); };
}

void InstallOutboundCheckHook() { compile::NewOutboundCheck() = NewCompileCheck; }

}  // namespace ostrel::core::inproc
