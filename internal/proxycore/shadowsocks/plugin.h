#ifndef OSTREL_INTERNAL_PROXYCORE_SHADOWSOCKS_PLUGIN_H_
#define OSTREL_INTERNAL_PROXYCORE_SHADOWSOCKS_PLUGIN_H_

// Shadowsocks plug-ins ("obfs-local", "v2ray-plugin"): each one a transport
// built from the plug-in's option text, put between TLS and the
// shadowsocks stream. The table lives in plugin.cc.

#include <memory>
#include <string_view>

#include "internal/failure/error.h"
#include "internal/proxycore/transport/transport.h"

namespace ostrel::proxycore::shadowsocks {

struct Plugin {
  std::string_view name;
  failure::Result<std::shared_ptr<adapter::Transport>> (*create)(std::string_view options,
                                                                   const adapter::TransportPeer& peer);
};

// nullptr for a plug-in this build does not have.
const Plugin* FindPlugin(std::string_view name);

}  // namespace ostrel::proxycore::shadowsocks

#endif  // OSTREL_INTERNAL_PROXYCORE_SHADOWSOCKS_PLUGIN_H_
