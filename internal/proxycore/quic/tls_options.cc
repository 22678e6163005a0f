/*
 * Carries an outbound's TLS settings over to the QUIC connection options, refusing the ones it
 * cannot honour, and then settles the server name.
 */
#include "internal/proxycore/quic/tls_options.h"

#include "internal/failure/try.h"
#include "internal/proxycore/adapter/options.h"
#include "internal/proxycore/tls/tls.h"

namespace ostrel::proxycore::quic {

failure::Status ApplyTls(const tree::Tree& object, std::string_view path, const std::string& server,
                         ClientOptions& out) {
  if (!object.is_null()) {
    OSTREL_TRY_ASSIGN(auto t, tls::DecodeClientOptions(object, path));
    if (!t.client_certificate.empty() || !t.client_certificate_path.empty()) {
      return failure::Fail(adapter::KeyPath(path, "client_certificate") + ": not supported over QUIC");
    }
    out.server_name = t.server_name;
    out.insecure = t.insecure;
    if (!t.alpn.empty()) out.alpn = t.alpn;
    out.ca_file = t.certificate_path;
    out.ca_pem = t.certificate;
  }
  // This runs for a null object too. Parsing serves only as the test here: an IP literal parses
  // and leaves the name empty.
  if (out.server_name.empty()) {
    ErrorCode ec;
    (void)asio::ip::make_address(server, ec);
    if (ec) out.server_name = server;
  }
  return {};
}

}  // namespace ostrel::proxycore::quic
