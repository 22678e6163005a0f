/*
 * Makes test certificates by running the openssl command line and starts TLS servers as child
 * processes. MakePki writes keys and certificates into a TempDir and returns their paths, which a
 * test can hand to OpenSslServer, itself a thin layer over StartServer. Failed commands and
 * servers that do not come up are reported to GoogleTest without stopping the test, so callers
 * still get a Pki or a Server back.
 */
#ifndef OSTREL_INTERNAL_PROXYCORE_UTLS_FIXTURE_TEST_H_
#define OSTREL_INTERNAL_PROXYCORE_UTLS_FIXTURE_TEST_H_

// Test certificates from a test CA, and TLS servers started by a test.

#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "internal/proxycore/prototest/prototest.h"

namespace ostrel::proxycore::utls {

using prototest::Child;
using prototest::TempDir;

inline bool Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// A file that cannot be opened reads as an empty string.
inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A test CA and certificates it signed for proxy.test and 127.0.0.1: an
// ECDSA one, an RSA one and an expired one.
struct Pki {
  // All of these are paths. expired_cert is made from the same request as ec_cert, so ec_key fits
  // both; other_ca signs none of the others, so trusting it alone has to fail for them.
  std::string dir, ca, ec_cert, ec_key, rsa_cert, rsa_key, expired_cert, other_ca;
};

inline Pki MakePki(const TempDir& t) {
  Pki p;
  p.dir = t.path().string();
  const std::string d = p.dir + "/";
  p.ca = d + "ca.pem";
  p.other_ca = d + "other-ca.pem";
  p.ec_cert = d + "ec.pem";
  p.ec_key = d + "ec.key";
  p.rsa_cert = d + "rsa.pem";
  p.rsa_key = d + "rsa.key";
  p.expired_cert = d + "expired.pem";
  const std::string ext = " -addext subjectAltName=DNS:proxy.test,IP:127.0.0.1";
  bool ok =
      Sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=Test-CA -keyout " +
         d + "ca.key -out " + p.ca) &&
      Sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=Other-CA "
         "-keyout " + d + "other.key -out " + p.other_ca) &&
      Sh("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=proxy.test" + ext +
         " -keyout " + p.ec_key + " -out " + d + "ec.csr") &&
      Sh("openssl req -new -newkey rsa:2048 -nodes -subj /CN=proxy.test" + ext + " -keyout " + p.rsa_key +
         " -out " + d + "rsa.csr");
  // The subject alternative names are in the requests, and signing would drop them if
  // copy_extensions did not carry them into the certificate.
  std::string sign = "openssl x509 -req -days 2 -CA " + p.ca + " -CAkey " + d + "ca.key -copy_extensions copy";
  ok = ok && Sh(sign + " -set_serial 2 -in " + d + "ec.csr -out " + p.ec_cert) &&
       Sh(sign + " -set_serial 3 -in " + d + "rsa.csr -out " + p.rsa_cert);
  // `openssl ca` sets dates in the past.
  t.Write("index.txt", "");
  // Serials 2 and 3 are taken above, so `openssl ca` starts at 4.
  t.Write("serial", "04\n");
  t.Write("ca.cnf", "[ca]\ndefault_ca=d\n[d]\ndatabase=" + d + "index.txt\nnew_certs_dir=" + p.dir + "\nserial=" + d +
                        "serial\ndefault_md=sha256\npolicy=p\ncopy_extensions=copy\n[p]\ncommonName=supplied\n");
  ok = ok && Sh("openssl ca -batch -config " + d + "ca.cnf -cert " + p.ca + " -keyfile " + d + "ca.key -in " + d +
                "ec.csr -out " + p.expired_cert + " -startdate 20200101000000Z -enddate 20200102000000Z -notext");
  EXPECT_TRUE(ok) << "making the test certificates failed";
  return p;
}

// A TLS server started by the test; `cmd` gets the port.
struct Server {
  std::unique_ptr<Child> child;
  std::uint16_t port = 0;
};

inline Server StartServer(const TempDir& t, const std::string& name, const std::function<std::string(std::uint16_t)>& cmd) {
  Server s;
  s.port = prototest::FreeTcpPort();
  // `exec` puts the server in place of the shell, so the child is the server process itself; `cmd`
  // therefore has to give a single command. Relative paths in it start from the test directory.
  s.child = std::make_unique<Child>(std::vector<std::string>{"sh", "-c", "cd " + t.path().string() + " && exec " + cmd(s.port)},
                                    t.path().string() + "/" + name + ".log");
  if (!s.child->WaitTcp(s.port)) ADD_FAILURE() << name << " did not start: " << s.child->Log();
  return s;
}

inline Server OpenSslServer(const TempDir& t, const std::string& cert, const std::string& key, const std::string& extra) {
  return StartServer(t, "s_server", [&](std::uint16_t port) {
    // -WWW serves files relative to the working directory, which StartServer has set to the one of
    // `t`.
    return "openssl s_server -quiet -accept 127.0.0.1:" + std::to_string(port) + " -cert " + cert + " -key " + key +
           " -WWW " + extra;
  });
}

}  // namespace ostrel::proxycore::utls

#endif  // OSTREL_INTERNAL_PROXYCORE_UTLS_FIXTURE_TEST_H_
