#ifndef OSTREL_CMD_OSTREL_SUBS_FIXTURE_TEST_H_
#define OSTREL_CMD_OSTREL_SUBS_FIXTURE_TEST_H_

// Subscription servers on 127.0.0.1 for the tests: nginx (http, and https
// with a test certificate) serving files with a provider's plan headers,
// and a python3 server for status codes, HTML pages, slow answers, large
// bodies, redirects and an address that answers only callers from
// 127.0.0.2. Bodies of the real world's shape: a Clash document with
// groups, rules and rule providers around its proxies, and a base64 link
// list with CRLF line ends. Needs only prototest, so both the service's
// own tests and the end-to-end ones can include it.
//
//   subsfixture::SubServers srv(dir.path());
//   srv.Put("tok.yaml", subsfixture::ClashDoc({subsfixture::SsProxy("HK", port, "aes-256-gcm", "pw")}));
//   std::string url = srv.Sub("tok.yaml");   // http://127.0.0.1:P/sub/tok.yaml

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/b64/b64.h"
#include "internal/proxycore/prototest/prototest.h"

namespace ostrel::subsfixture {

namespace sfs = std::filesystem;

// Every request's path (with its query) goes to the log, one per line.
// argv: port, folder of files, request log.
inline constexpr const char* kSubsServerPy = R"PY(
import http.server, os, socketserver, sys, time

root, log = sys.argv[2], sys.argv[3]

class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def send(self, code, body=b"", headers=()):
        self.send_response(code)
        for k, v in headers: self.send_header(k, v)
        if code not in (204, 304): self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body: self.wfile.write(body)
    def file(self, name):
        path = os.path.join(root, os.path.basename(name))
        if not os.path.isfile(path): return None
        with open(path, "rb") as f: return f.read()
    def do_GET(self):
        with open(log, "a") as f: f.write(self.path + "\n")
        parts = self.path.split("?")[0].split("/")
        kind = parts[1] if len(parts) > 1 else ""
        arg = parts[2] if len(parts) > 2 else ""
        try:
            if kind == "status":
                self.send(int(arg))
            elif kind == "html":
                self.send(200, b"<!DOCTYPE html><html><body>Please sign in</body></html>",
                          [("Content-Type", "text/html")])
            elif kind == "hop":
                n = int(arg)
                if n > 0: self.send(302, b"", [("Location", "/hop/%d" % (n - 1))])
                else: self.send(200, b"landed")
            elif kind == "slow-header":
                time.sleep(float(arg or "5")); self.send(200, b"late")
            elif kind == "slow-body":
                self.send_response(200); self.send_header("Content-Length", "100"); self.end_headers()
                self.wfile.write(b"x" * 10); self.wfile.flush(); time.sleep(5); self.wfile.write(b"x" * 90)
            elif kind == "ua":
                self.send(200, self.headers.get("User-Agent", "").encode())
            elif kind == "size":
                n = int(arg)
                self.send_response(200); self.send_header("Content-Length", str(n)); self.end_headers()
                chunk = b"y" * 65536
                while n > 0:
                    k = min(n, len(chunk)); self.wfile.write(chunk[:k]); n -= k
            elif kind == "guarded":
                body = self.file(arg)
                if body is None: self.send(404)
                elif self.client_address[0] == "127.0.0.2": self.send(200, body)
                else: self.send(403, b"not from here")
            elif kind == "slow":
                time.sleep(float(parts[3]) if len(parts) > 3 else 1.0)
                body = self.file(arg)
                if body is None: self.send(404)
                else: self.send(200, body)
            elif kind == "files":
                body = self.file(arg)
                if body is None: self.send(404)
                else: self.send(200, body)
            else:
                self.send(404)
        except (BrokenPipeError, ConnectionResetError):
            pass

class S(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

S(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
)PY";

// What nginx sends with every answer under /sub/.
struct Plan {
  std::string userinfo = "upload=1073741824; download=3221225472; total=107374182400; expire=4102444800";
  std::string interval = "6";  // hours
};

// nginx and the python server over one folder of bodies (`www`):
//   /sub/<name>    nginx, http or https, with the plan headers
//   /plain/<name>  nginx, http or https, without them
//   /down/<name>   nginx https only: 302 to the python server's
//                  http /files/<name> (a downgrade)
//   /files/<name>  python, the file as it is now (404 when missing)
//   /guarded/<name> python, the file for callers from 127.0.0.2, else 403
//   /slow/<name>/S python, the file after S seconds
//   /moved/<name>  nginx https only: 302 to https /sub/<name>
//   /status/N, /html, /hop/N, /slow-header/S, /size/N  python
//   /slow-body     python, 10 of 100 bytes, the rest 5 s later
//   /ua            python, the caller's User-Agent
// Anything after the name (more path, a query) is ignored, so addresses can
// carry tokens. Files are read on every request: Put or Remove between
// downloads changes the answer.
class SubServers {
 public:
  explicit SubServers(const sfs::path& dir, Plan plan = {}) : dir_(dir) {
    namespace pt = proxycore::prototest;
    for (const char* p : {"nginx", "python3", "openssl"}) {
      if (!pt::HasProgram(p)) {
        problem = std::string(p) + " is not installed";
        return;
      }
    }
    sfs::create_directories(www());
    sfs::create_directories(dir_ / "nginx-tmp");
    cert_ = pt::MakeCert(cert_dir_);
    if (cert_.cert_path.empty()) {
      problem = "openssl could not make a certificate";
      return;
    }
    py_ = pt::FreeTcpPort();
    http_ = pt::FreeTcpPort();
    https_ = pt::FreeTcpPort();
    const std::string script = WriteText(dir_ / "subs_server.py", kSubsServerPy);
    python_ = std::make_unique<pt::Child>(
        std::vector<std::string>{"python3", script, std::to_string(py_), www().string(), PyLog().string()},
        (dir_ / "subs_server.log").string());
    const std::string d = (dir_ / "nginx-tmp").string();
    const std::string headers = "      add_header Subscription-Userinfo \"" + plan.userinfo + "\";\n" +
                                "      add_header Profile-Update-Interval \"" + plan.interval + "\";\n";
    const std::string common = "    root " + www().string() + ";\n    access_log " + NginxLog().string() + ";\n" +
                               "    rewrite ^/(sub|plain)/([^/]+)/.*$ /$1/$2 last;\n" +
                               "    location /sub/ {\n      alias " + www().string() + "/;\n" + headers +
                               "    }\n    location /plain/ { alias " + www().string() + "/; }\n";
    const std::string servers =
        "  server {\n    listen 127.0.0.1:" + std::to_string(http_) + ";\n" + common + "  }\n" +
        "  server {\n    listen 127.0.0.1:" + std::to_string(https_) + " ssl;\n" + "    ssl_certificate " +
        cert_.cert_path + ";\n    ssl_certificate_key " + cert_.key_path + ";\n" + common +
        "    location ~ ^/down/([^/?]+) { return 302 http://127.0.0.1:" + std::to_string(py_) + "/files/$1; }\n" +
        "    location ~ ^/moved/([^/?]+) { return 302 https://127.0.0.1:" + std::to_string(https_) + "/sub/$1; }\n" +
        "  }\n";
    const std::string conf = WriteText(dir_ / "nginx.conf", pt::NginxConf(d, servers, "master_process off;"));
    nginx_ = std::make_unique<pt::Child>(std::vector<std::string>{"nginx", "-c", conf, "-p", d, "-g", "daemon off;"},
                                         (dir_ / "nginx.log").string());
    if (!python_->WaitTcp(py_)) problem = "python3 server did not start: " + python_->Log();
    else if (!nginx_->WaitTcp(http_) || !nginx_->WaitTcp(https_)) problem = "nginx did not start: " + nginx_->Log();
  }

  // Why the servers do not run; empty when they do.
  std::string problem;

  // Writes (or replaces) a body.
  void Put(const std::string& name, const std::string& body) const { WriteText(www() / name, body); }
  void Remove(const std::string& name) const {
    std::error_code ec;
    sfs::remove(www() / name, ec);
  }

  std::string Sub(const std::string& name, bool tls = false) const { return Nginx(tls) + "/sub/" + name; }
  std::string Plain(const std::string& name, bool tls = false) const { return Nginx(tls) + "/plain/" + name; }
  // https that redirects to the same file over plain http.
  std::string Downgrade(const std::string& name) const { return Nginx(true) + "/down/" + name; }
  // https that redirects to the same file's /sub/ address, over https.
  std::string Moved(const std::string& name) const { return Nginx(true) + "/moved/" + name; }
  // A path of the python server, such as "/status/204".
  std::string Py(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(py_) + path; }
  int py_port() const { return py_; }

  // The test certificate, for a client that should trust the https server.
  const std::string& ca_path() const { return cert_.cert_path; }

  // How many requests so far (both servers) had `part` in their path.
  int Hits(std::string_view part) const {
    int n = 0;
    for (const auto& log : {PyLog(), NginxLog()}) {
      std::ifstream in(log);
      for (std::string line; std::getline(in, line);) {
        if (line.find(part) != std::string::npos) ++n;
      }
    }
    return n;
  }

 private:
  sfs::path www() const { return dir_ / "www"; }
  sfs::path PyLog() const { return dir_ / "subs_requests.log"; }
  sfs::path NginxLog() const { return dir_ / "nginx-access.log"; }
  std::string Nginx(bool tls) const {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(tls ? https_ : http_);
  }
  static std::string WriteText(const sfs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    return p.string();
  }
  sfs::path dir_;
  proxycore::prototest::TempDir cert_dir_;
  proxycore::prototest::Cert cert_;
  int py_ = 0, http_ = 0, https_ = 0;
  std::unique_ptr<proxycore::prototest::Child> python_, nginx_;
};

// One proxy of a Clash document: its name and its "proxies" entry.
struct ClashNode {
  std::string name;
  std::string entry;  // "  - {...}\n"
};
inline ClashNode SsProxy(const std::string& name, int port, const std::string& cipher, const std::string& password) {
  return {name, "  - {name: \"" + name + "\", type: ss, server: 127.0.0.1, port: " + std::to_string(port) +
                    ", cipher: " + cipher + ", password: \"" + password + "\", udp: true}\n"};
}
inline ClashNode SocksProxy(const std::string& name, int port) {
  return {name, "  - {name: \"" + name + "\", type: socks5, server: 127.0.0.1, port: " + std::to_string(port) +
                    ", udp: true}\n"};
}

// A provider's Clash document: ports and DNS, the proxies, a select group
// and an url-test group over them, rule providers and rules.
inline std::string ClashDoc(const std::vector<ClashNode>& nodes) {
  std::string names;
  std::string out =
      "port: 7890\nsocks-port: 7891\nallow-lan: false\nmode: rule\nlog-level: info\n"
      "external-controller: 127.0.0.1:9090\n"
      "dns:\n  enable: true\n  nameserver: [223.5.5.5, 119.29.29.29]\n"
      "proxies:\n";
  for (const auto& n : nodes) {
    out += n.entry;
    names += (names.empty() ? "" : ", ") + ("\"" + n.name + "\"");
  }
  out += "proxy-groups:\n  - {name: \"Node Select\", type: select, proxies: [\"Auto\", " + names + ", DIRECT]}\n" +
         "  - {name: \"Auto\", type: url-test, url: \"http://www.gstatic.com/generate_204\", interval: 300, "
         "proxies: [" +
         names + "]}\n";
  out +=
      "rule-providers:\n"
      "  reject: {type: http, behavior: domain, url: \"https://example.com/rules/reject.txt\", "
      "path: ./ruleset/reject.yaml, interval: 86400}\n"
      "rules:\n"
      "  - RULE-SET,reject,REJECT\n"
      "  - DOMAIN-SUFFIX,local,DIRECT\n"
      "  - IP-CIDR,192.168.0.0/16,DIRECT,no-resolve\n"
      "  - GEOIP,CN,DIRECT\n"
      "  - MATCH,Node Select\n";
  return out;
}

// An ss:// share link.
inline std::string SsLink(const std::string& name, int port, const std::string& cipher, const std::string& password) {
  std::string tag;
  for (char c : name) tag += c == ' ' ? std::string("%20") : std::string(1, c);
  return "ss://" + b64::Encode(cipher + ":" + password) + "@127.0.0.1:" + std::to_string(port) + "#" + tag;
}

// A provider's link list: the links with CRLF line ends, then base64.
inline std::string LinkList(const std::vector<std::string>& links) {
  std::string text;
  for (const auto& l : links) text += l + "\r\n";
  return b64::Encode(text);
}

}  // namespace ostrel::subsfixture

#endif  // OSTREL_CMD_OSTREL_SUBS_FIXTURE_TEST_H_
