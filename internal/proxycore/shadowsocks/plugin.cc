/*
 * Finds a plug-in by its exact name in a fixed table of factory functions; the pointer it returns
 * stays valid for the life of the program.
 */
#include "internal/proxycore/shadowsocks/plugin.h"

#include "internal/proxycore/ssplugin/ssplugin.h"

namespace ostrel::proxycore::shadowsocks {

namespace {
constexpr Plugin kPlugins[] = {
    {"obfs-local", ssplugin::NewObfsLocal},
    {"v2ray-plugin", ssplugin::NewV2rayPlugin},
};
}  // namespace

const Plugin* FindPlugin(std::string_view name) {
  for (const auto& p : kPlugins) {
    if (!name.empty() && p.name == name && p.create != nullptr) return &p;
  }
  return nullptr;
}

}  // namespace ostrel::proxycore::shadowsocks
