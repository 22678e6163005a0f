#ifndef OSTREL_INTERNAL_PROXYCORE_SSPLUGIN_SSPLUGIN_H_
#define OSTREL_INTERNAL_PROXYCORE_SSPLUGIN_SSPLUGIN_H_

// The shadowsocks plug-ins, built in as transports: the shadowsocks
// outbound puts the plug-in's layer between the connection to the server
// and its AEAD stream, as the external plug-in programs would.
//
//   "obfs-local"    obfs=http   the first bytes ride in an HTTP/1.1
//                               upgrade request, the answer's head is
//                               skipped, then bytes pass as they are
//                   obfs=tls    the first bytes ride in the session ticket
//                               of a TLS 1.2 ClientHello, the rest in TLS
//                               application data records
//                   obfs-host   the Host / server name shown (default: the
//                               server's address)
//   "v2ray-plugin"  WebSocket (mode=websocket, the only mode) to "path"
//                   (default "/") with Host "host" (default
//                   "cloudfront.com"); with "tls", over TLS to the server
//                   name "host", verified against "certRaw" (a PEM
//                   certificate or its base64 body) when given, else the
//                   system roots; "mux" is read and ignored.
//
// The option text is the plug-in's own: options separated by ";", each
// "key=value" or a lone key, a backslash making the next byte literal.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/failure/error.h"
#include "internal/proxycore/adapter/registry.h"
#include "internal/proxycore/transport/transport.h"

namespace ostrel::proxycore::ssplugin {

// The options of a plug-in text, in order; a lone key has an empty value.
// Fails on an empty option or a backslash at the very end.
failure::Result<std::vector<std::pair<std::string, std::string>>> ParseOptions(std::string_view text);

// The transports; `peer` is the shadowsocks server (TLS below the plug-in,
// if any, is the outbound's own "tls").
failure::Result<std::unique_ptr<adapter::Transport>> NewObfsLocal(std::string_view options,
                                                                    const adapter::TransportPeer& peer);
failure::Result<std::unique_ptr<adapter::Transport>> NewV2rayPlugin(std::string_view options,
                                                                      const adapter::TransportPeer& peer);

// Registers "obfs-local" and "v2ray-plugin" in the plug-in registry.
void RegisterPlugins(adapter::Registries& registries);

}  // namespace ostrel::proxycore::ssplugin

#endif  // OSTREL_INTERNAL_PROXYCORE_SSPLUGIN_SSPLUGIN_H_
