#include "internal/proxycore/outbound/proxies.h"

#include "internal/proxycore/adapter/options.h"
#include "internal/proxycore/outbound/register.h"

namespace ostrel::proxycore::outbound {

failure::Status ReadText(const tree::Tree& object, std::string_view path, std::string_view key, std::string& out) {
  auto it = object.find(std::string(key));
  if (it == object.end() || it->is_null()) return {};
  if (!it->is_string()) return failure::Fail(adapter::KeyPath(path, key) + ": expected a string");
  out = it->get<std::string>();
  return {};
}

void RegisterProxyOutbounds(adapter::Registries& registries) {
  RegisterSocks(registries);
  RegisterHttp(registries);
}

}  // namespace ostrel::proxycore::outbound
