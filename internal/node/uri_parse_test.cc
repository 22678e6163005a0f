#include <gtest/gtest.h>

#include "internal/b64/b64.h"
#include "internal/node/share.h"
#include "internal/tree/record.h"
#include "internal/tree/tree.h"

namespace ostrel::node {
namespace {

// A node written as JSON in the record's own form.
Node N(std::string_view json) {
  auto t = tree::ReadJSON(json);
  EXPECT_TRUE(t.has_value()) << json;
  auto n = tree::Decode<Node>(t.value_or(tree::Tree::object()), {.strict = true});
  EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().message);
  return n.value_or(Node{});
}

std::string Show(const Node& n) { return tree::WriteJSON(tree::Encode(n, tree::Form::kJSON)); }

std::string VMess(std::string_view json) { return "vmess://" + b64::Encode(json); }

struct ReadCase {
  std::string link;
  std::string want;  // the node as JSON
};

void ExpectReads(const std::vector<ReadCase>& cases) {
  for (const auto& c : cases) {
    auto got = ParseURI(c.link);
    ASSERT_TRUE(got.has_value()) << c.link << "\n  " << got.error().message;
    const Node want = N(c.want);
    EXPECT_EQ(*got, want) << c.link << "\n  got:  " << Show(*got) << "\n  want: " << Show(want);
  }
}

TEST(ParseURITest, Standard) {
  ExpectReads({
      // Trimmed, scheme in any case, name percent-decoded.
      {"  VLESS://uuid-1@example.com:443?security=tls&sni=s.example&type=ws&path=%2Fws&host=cdn.example"
       "&flow=xtls-rprx-vision&fp=chrome&alpn=h2,http/1.1#My%20Node+1 \n",
       R"({"name":"My Node+1","type":"vless","server":"example.com","port":443,"uuid":"uuid-1",
           "flow":"xtls-rprx-vision","transport":{"type":"ws","path":"/ws","host":"cdn.example"},
           "tls":{"enabled":true,"sni":"s.example","alpn":["h2","http/1.1"],"fingerprint":"chrome"}})"},
      // REALITY without fp gets chrome; unnamed nodes are named after the address.
      {"vless://u@1.2.3.4:443?security=reality&pbk=PUB&sid=ab12&sni=www.apple.com",
       R"({"name":"1.2.3.4:443","type":"vless","server":"1.2.3.4","port":443,"uuid":"u",
           "tls":{"enabled":true,"sni":"www.apple.com","fingerprint":"chrome",
                  "reality":{"public_key":"PUB","short_id":"ab12"}}})"},
      // vless gets TLS only from the security key.
      {"vless://u@h:80?type=grpc&serviceName=svc&sni=x",
       R"({"name":"h:80","type":"vless","server":"h","port":80,"uuid":"u",
           "transport":{"type":"grpc","service_name":"svc"}})"},
      {"vless://u@[2001:db8::1]:443?type=tcp",
       R"({"name":"[2001:db8::1]:443","type":"vless","server":"2001:db8::1","port":443,"uuid":"u"})"},
      {"vless://u@h:443?type=httpupgrade&host=a.com&path=/up&security=tls&ech=1",
       R"({"name":"h:443","type":"vless","server":"h","port":443,"uuid":"u",
           "transport":{"type":"httpupgrade","path":"/up","host":"a.com"},
           "tls":{"enabled":true,"sni":"a.com","ech":{"enabled":true}}})"},
      {"vless://u@h:443?security=tls&ech=AEX%2B",
       R"({"name":"h:443","type":"vless","server":"h","port":443,"uuid":"u",
           "tls":{"enabled":true,"ech":{"enabled":true,"config":"AEX+"}}})"},
      // trojan: TLS unless security=none, default port 443.
      {"trojan://pass%40word@h.com?allowInsecure=1#t",
       R"({"name":"t","type":"trojan","server":"h.com","port":443,"password":"pass@word",
           "tls":{"enabled":true,"insecure":true}})"},
      {"trojan://p@h:443?security=none&type=h2&host=a.com&path=/h2",
       R"({"name":"h:443","type":"trojan","server":"h","port":443,"password":"p",
           "transport":{"type":"http","path":"/h2","host":"a.com"}})"},
      {"trojan://user:pass@h:443?peer=p.com&headerType=http&host=a.com&path=/x",
       R"({"name":"h:443","type":"trojan","server":"h","port":443,"password":"user:pass",
           "transport":{"type":"http","path":"/x","host":"a.com"},"tls":{"enabled":true,"sni":"p.com"}})"},
      {"tuic://uuid:pw@h:443?congestion_control=bbr&udp_relay_mode=quic&reduce_rtt=1&alpn=h3&sni=s",
       R"({"name":"h:443","type":"tuic","server":"h","port":443,"uuid":"uuid","password":"pw",
           "congestion":"bbr","udp_relay_mode":"quic","zero_rtt":true,
           "tls":{"enabled":true,"sni":"s","alpn":["h3"]}})"},
      {"tuic://uuid@h:443?zero_rtt_handshake=YES",
       R"({"name":"h:443","type":"tuic","server":"h","port":443,"uuid":"uuid","zero_rtt":true,
           "tls":{"enabled":true}})"},
      {"anytls://pw:ignored@h?sni=s&insecure=true",
       R"({"name":"h:443","type":"anytls","server":"h","port":443,"password":"pw",
           "tls":{"enabled":true,"sni":"s","insecure":true}})"},
      {"socks://u:p@h:1080",
       R"({"name":"h:1080","type":"socks","server":"h","port":1080,"password":"p","username":"u"})"},
      {"socks5://h:1080?security=tls&sni=s",
       R"({"name":"h:1080","type":"socks","server":"h","port":1080,"tls":{"enabled":true,"sni":"s"}})"},
      {"http://u:p@h", R"({"name":"h:80","type":"http","server":"h","port":80,"password":"p","username":"u"})"},
      {"HTTPS://h", R"({"name":"h:443","type":"http","server":"h","port":443,"tls":{"enabled":true}})"},
      // ssh never gets TLS or a transport.
      {"ssh://root:pw@h?security=tls&type=ws",
       R"({"name":"h:22","type":"ssh","server":"h","port":22,"password":"pw","username":"root"})"},
      // vmess in URL form (not base64).
      {"vmess://uuid@h:443?security=tls&type=grpc&serviceName=s#x",
       R"({"name":"x","type":"vmess","server":"h","port":443,"uuid":"uuid","security":"auto",
           "transport":{"type":"grpc","service_name":"s"},"tls":{"enabled":true}})"},
      {"vmess://uuid@h:443?encryption=aes-128-gcm",
       R"({"name":"h:443","type":"vmess","server":"h","port":443,"uuid":"uuid","security":"aes-128-gcm"})"},
  });
}

TEST(ParseURITest, Hysteria) {
  ExpectReads({
      {"hy://h:443?protocol=udp&auth=secret&upmbps=100%20Mbps&downmbps=1%20Gbps&obfs=xplus&obfsParam=op"
       "&peer=s.com&insecure=1&alpn=hysteria",
       R"({"name":"h:443","type":"hysteria","server":"h","port":443,"password":"secret","obfs_password":"op",
           "up_mbps":100,"down_mbps":1000,"tls":{"enabled":true,"sni":"s.com","insecure":true,"alpn":["hysteria"]}})"},
      {"hysteria://user@h:443?up=100mbps&down=100&auth_str=x",
       R"({"name":"h:443","type":"hysteria","server":"h","port":443,"password":"x","up_mbps":100,"down_mbps":100,
           "tls":{"enabled":true}})"},
      {"hysteria://user@h:443?up=2.5G&down=%20%2050%20",
       R"({"name":"h:443","type":"hysteria","server":"h","port":443,"password":"user","up_mbps":2500,
           "down_mbps":50,"tls":{"enabled":true}})"},
      // Hop ports in the port part and in mport.
      {"hy2://pw@h:443,1000-2000/?obfs=salamander&obfs-password=op&sni=s",
       R"({"name":"h:443","type":"hysteria2","server":"h","port":443,"password":"pw","obfs":"salamander",
           "obfs_password":"op","ports":["443","1000-2000"],"tls":{"enabled":true,"sni":"s"}})"},
      {"hysteria2://pw@h:20000-30000?mport=5000-6000,%207000",
       R"({"name":"h:20000","type":"hysteria2","server":"h","port":20000,"password":"pw",
           "ports":["20000-30000","5000-6000","7000"],"tls":{"enabled":true}})"},
      {"hysteria2://pw@[2001:db8::2]:443,8443#v6",
       R"({"name":"v6","type":"hysteria2","server":"2001:db8::2","port":443,"password":"pw",
           "ports":["443","8443"],"tls":{"enabled":true}})"},
      // A hysteria2 bandwidth must be a plain integer.
      {"hysteria2://a:b@h?upmbps=100&downmbps=100%20Mbps",
       R"({"name":"h:443","type":"hysteria2","server":"h","port":443,"password":"a:b","up_mbps":100,
           "tls":{"enabled":true}})"},
  });
}

TEST(ParseURITest, WireGuard) {
  ExpectReads({
      {"wg://PRIV%2Fx+%3D@1.2.3.4:51820?publickey=PUB&address=10.0.0.2/32,%20fd00::2/128,&presharedkey=PSK"
       "&reserved=1,2,3&allowedips=0.0.0.0/0,::/0&mtu=1280&security=tls#WG",
       R"({"name":"WG","type":"wireguard","server":"1.2.3.4","port":51820,
           "wireguard":{"private_key":"PRIV/x+=","local_address":["10.0.0.2/32","fd00::2/128"],"mtu":1280,
             "peers":[{"public_key":"PUB","pre_shared_key":"PSK","allowed_ips":["0.0.0.0/0","::/0"],
                       "reserved":[1,2,3]}]}})"},
      {"wireguard://k@h:1?public-key=P&ip=10.0.0.1&reserved=AQID&pre-shared-key=S",
       R"({"name":"h:1","type":"wireguard","server":"h","port":1,
           "wireguard":{"private_key":"k","local_address":["10.0.0.1"],
             "peers":[{"public_key":"P","pre_shared_key":"S","reserved":[1,2,3]}]}})"},
      {"wireguard://k@h:1?peer_public_key=P&address=10.0.0.1&reserved=AQID%3D",
       R"({"name":"h:1","type":"wireguard","server":"h","port":1,
           "wireguard":{"private_key":"k","local_address":["10.0.0.1"],"peers":[{"public_key":"P","reserved":[1,2,3]}]}})"},
  });
}

TEST(ParseURITest, VMessJSON) {
  ExpectReads({
      // Duplicate keys: the last one counts.
      {VMess(R"({"v":"2","PS":"dup","ps":"vm","add":"h.com","port":"443","id":"uuid-1","aid":0,"scy":"","net":"ws",)"
             R"("type":"none","host":"cdn.com","path":"/ws","tls":"tls"})"),
       R"({"name":"vm","type":"vmess","server":"h.com","port":443,"uuid":"uuid-1","security":"auto",
           "transport":{"type":"ws","path":"/ws","host":"cdn.com"},"tls":{"enabled":true,"sni":"cdn.com"}})"},
      // Keys in any case, a fractional port, alpn parts kept as written, TLS off.
      {VMess(R"({"PS":"Upper","Add":"h.com","PORT":8443.7,"Id":"u","AID":" 4 ","net":"grpc","path":"svc",)"
             R"("tls":"","alpn":"h2, http/1.1","fp":"ios","scy":"none","extra":[1]})"),
       R"({"name":"Upper","type":"vmess","server":"h.com","port":8443,"uuid":"u","security":"none","alter_id":4,
           "transport":{"type":"grpc","service_name":"svc"}})"},
      {VMess(R"({"ps":"h2","add":"h.com","port":443,"id":"u","net":"tcp","type":"http","host":"a.com",)"
             R"("path":"/p","tls":"tls","sni":"s.com","alpn":"h2, http/1.1","fp":"ios"})"),
       R"({"name":"h2","type":"vmess","server":"h.com","port":443,"uuid":"u","security":"auto",
           "transport":{"type":"http","path":"/p","host":"a.com"},
           "tls":{"enabled":true,"sni":"s.com","alpn":["h2"," http/1.1"],"fingerprint":"ios"}})"},
      // Nested values of other keys are skipped; an integer key holding one reads as 0; null is no value.
      {VMess(R"({"ps":"up","add":"h.com","port":" 8080 ","id":"u","net":"httpupgrade","path":"/u",)"
             R"("v":{"a":[1,{"b":"c"}]},"aid":[7],"tls":null})") + "\n",
       R"({"name":"up","type":"vmess","server":"h.com","port":8080,"uuid":"u","security":"auto",
           "transport":{"type":"httpupgrade","path":"/u"}})"},
  });
}

TEST(ParseURITest, VMessJSONOfManyWriters) {
  ExpectReads({
      // "tls" as a boolean, numbers as numbers, nulls for optional keys.
      {VMess(R"({"v":2,"ps":"b","add":"h.com","port":443,"id":"u","aid":64,"net":"ws","type":null,)"
             R"("host":"cdn.com","path":"/ws","tls":true,"sni":null,"alpn":null,"fp":null,"scy":null})"),
       R"({"name":"b","type":"vmess","server":"h.com","port":443,"uuid":"u","security":"auto","alter_id":64,
           "transport":{"type":"ws","path":"/ws","host":"cdn.com"},"tls":{"enabled":true,"sni":"cdn.com"}})"},
      {VMess(R"({"ps":"f","add":"h.com","port":"8080","id":"u","aid":"0","net":"tcp","tls":false})"),
       R"({"name":"f","type":"vmess","server":"h.com","port":8080,"uuid":"u","security":"auto"})"},
  });
}

TEST(ParseURITest, Shadowsocks) {
  ExpectReads({
      {"ss://YWVzLTI1Ni1nY206cGFzcw@h.com:8388#SS%20One",
       R"({"name":"SS One","type":"shadowsocks","server":"h.com","port":8388,"password":"pass",
           "method":"aes-256-gcm"})"},
      {"ss://YWVzLTI1Ni1nY206cGFzcw==@h.com:8388/",
       R"({"name":"h.com:8388","type":"shadowsocks","server":"h.com","port":8388,"password":"pass",
           "method":"aes-256-gcm"})"},
      {"ss://YWVzLTI1Ni1nY206cGFzc0BoLmNvbTo4Mzg4#legacy",
       R"({"name":"legacy","type":"shadowsocks","server":"h.com","port":8388,"password":"pass",
           "method":"aes-256-gcm"})"},
      {"ss://2022-blake3-aes-128-gcm:a%2Fb+c%3D@h.com:8388/?plugin=simple-obfs%3Bobfs%3Dhttp&uot=1",
       R"({"name":"h.com:8388","type":"shadowsocks","server":"h.com","port":8388,"password":"a/b+c=",
           "method":"2022-blake3-aes-128-gcm","plugin":"obfs-local","plugin_opts":"obfs=http","udp_over_tcp":true})"},
      {"ss://aes-128-gcm:p%zz@[::1]:8388?udp-over-tcp=true&plugin=v2ray-plugin",
       R"({"name":"[::1]:8388","type":"shadowsocks","server":"::1","port":8388,"password":"p%zz",
           "method":"aes-128-gcm","plugin":"v2ray-plugin","udp_over_tcp":true})"},
      // Percent-encoded base64 user information, with and without the
      // whole link in base64.
      {"ss://YWVzLTI1Ni1nY206cCtzcz0%3D@h.com:8388#pe",
       R"({"name":"pe","type":"shadowsocks","server":"h.com","port":8388,"password":"p+ss=",
           "method":"aes-256-gcm"})"},
      {"ss://YWVzLTI1Ni1nY206cCtzcz0%3D%3D@h.com:8388",
       R"({"name":"h.com:8388","type":"shadowsocks","server":"h.com","port":8388,"password":"p+ss=",
           "method":"aes-256-gcm"})"},
      {"ss://" + std::string("YWVzLTEyOC1nY206cD5AaC5jb206ODM4OA%3D%3D") + "#whole",
       R"({"name":"whole","type":"shadowsocks","server":"h.com","port":8388,"password":"p>",
           "method":"aes-128-gcm"})"},
      {"ss://aes-128-gcm%3Apass@h:1",
       R"({"name":"h:1","type":"shadowsocks","server":"h","port":1,"password":"pass","method":"aes-128-gcm"})"},
      {"ss://YWVzOnBhc3M@h:1?udp-over-tcp=1&uot=true",
       R"({"name":"h:1","type":"shadowsocks","server":"h","port":1,"password":"pass","method":"aes"})"},
      {"ss://YWVzOnBhc3M@h:1?shadow-tls=eyJob3N0Ijoicy5jb20iLCJwYXNzd29yZCI6InNwIn0%3D",
       R"({"name":"h:1","type":"shadowsocks","server":"h","port":1,"password":"pass","method":"aes",
           "shadow_tls":{"version":3,"password":"sp","sni":"s.com"}})"},
      {"ss://YWVzOnBhc3M@h:1?shadow-tls=" + b64::Encode(R"({"version":"2","host":"s.com","password":"sp"})"),
       R"({"name":"h:1","type":"shadowsocks","server":"h","port":1,"password":"pass","method":"aes",
           "shadow_tls":{"version":2,"password":"sp","sni":"s.com"}})"},
  });
}

TEST(ParseURITest, Aliases) {
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"hy2://pw@h:443", "hysteria2://pw@h:443"},
      {"hy://h:443?upmbps=1&downmbps=1", "hysteria://h:443?upmbps=1&downmbps=1"},
      {"wg://k@h:1?publickey=p&address=10.0.0.1", "wireguard://k@h:1?publickey=p&address=10.0.0.1"},
      {"socks://u:p@h:1080", "socks5://u:p@h:1080"},
  };
  for (const auto& [a, b] : pairs) {
    auto na = ParseURI(a), nb = ParseURI(b);
    ASSERT_TRUE(na.has_value() && nb.has_value()) << a;
    EXPECT_EQ(*na, *nb) << a;
  }
}

TEST(ParseURITest, Failures) {
  const std::string long_text(50, 'x');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"example.com:443", R"(not a share link: "example.com:443")"},
      {"  " + long_text + "  ", "not a share link: \"" + std::string(40, 'x') + "...\""},
      {"Foo://x", R"(unsupported link scheme "Foo")"},
      {"naive+https://u:p@h:443", "naive links are not supported yet"},
      {"NAIVE://h", "naive links are not supported yet"},
      // Shadowsocks.
      {"ss://!!!", "ss link: cannot decode: illegal base64 data at input byte 0"},
      {"ss://YWVzOnBhc3M", "ss link: missing @"},
      {"ss://bWV0aG9k@h:1", "ss link: userinfo must be method:password"},
      {"ss://YWVzOnBhc3M@h.com", R"(bad host:port "h.com": address h.com: missing port in address)"},
      {"ss://YWVzOnBhc3M@h.com:x", R"(bad port "x")"},
      {"ss://YWVzOnBhc3M@h.com:1?shadow-tls=!!", "ss link: bad shadow-tls parameter"},
      {"ss://YWVzOnBhc3M@h.com:1?shadow-tls=" + b64::Encode("[1]"), "ss link: bad shadow-tls parameter"},
      {"ss://YWVzOnBhc3M@h.com:1?shadow-tls=" + b64::Encode(R"({"host":5})"), "ss link: bad shadow-tls parameter"},
      // VMess.
      {VMess(R"({"ps":"k","add":"h.com","port":443,"id":"u","net":"kcp"})"),
       R"(vmess link: unsupported network "kcp")"},
      {VMess(R"({"ps":5,"add":"h.com","port":443,"id":"u"})"),
       R"(vmess link: bad JSON: key "ps": want a string, got int)"},
      {VMess("[1,2]"), "vmess link: bad JSON: want an object, got list"},
      // The standard grammar.
      {"trojan://pw@h:99x", R"(trojan link: invalid port ":99x" after host)"},
      {"vless://u@[::1:443", "vless link: missing ']' in host"},
      {"vless://u@h:443#bad%zz", R"(vless link: invalid URL escape "%zz")"},
      {"vless://u@h", R"(vless link: bad port "")"},
      {"vmess://u@h", R"(vmess link: bad port "")"},
      {"tuic://u@h", R"(tuic link: bad port "")"},
      {"socks5://h", R"(socks link: bad port "")"},
      {"hysteria://h?upmbps=1&downmbps=1", R"(hysteria link: bad port "")"},
      {"wg://k@h?publickey=p&address=10.0.0.1", R"(wireguard link: bad port "")"},
      {"vless://u@h:99999999999999999999", R"(vless link: bad port "99999999999999999999")"},
      {"hysteria://h:1?protocol=faketcp", R"(hysteria link: protocol "faketcp" is not supported (only udp))"},
      {"hysteria://h:1?upmbps=1&downmbps=1&obfs=salamander",
       R"(hysteria link: obfs "salamander" is not supported (only xplus))"},
      {"hysteria://h:1?up=500%20kbps&down=10", R"(node "h:1": hysteria needs up and down bandwidth (Mbps))"},
      {"wg://k@h:1?publickey=p&address=10.0.0.1&reserved=1,2", R"(wireguard link: reserved "1,2": want three bytes)"},
      {"wg://k@h:1?publickey=p&address=10.0.0.1&reserved=1,2,300",
       R"(wireguard link: reserved "1,2,300": want three bytes such as 1,2,3)"},
      {"wg://k@h:1?publickey=p&address=10.0.0.1&reserved=AQIDBA",
       R"(wireguard link: reserved "AQIDBA": want three bytes such as 1,2,3)"},
      {"wg://k@h:1?address=10.0.0.1", R"(node "h:1": wireguard peer 1 needs a public key)"},
      {"vless://u@h:1?type=xhttp", "vless link: the xhttp transport is not supported by the proxy core"},
      {"trojan://p@h:1?type=splithttp", "trojan link: the xhttp transport is not supported by the proxy core"},
      {"vless://u@h:1?type=kcp", R"(vless link: unsupported transport "kcp")"},
      {"trojan://@h:443", R"(node "h:443": trojan needs a password)"},
      {"vless://u@h:0", R"(node "h:0": port 0 out of range)"},
      {"vless://u@:443", R"(node ":443": server is empty)"},
  };
  for (const auto& [link, want] : cases) {
    auto got = ParseURI(link);
    ASSERT_FALSE(got.has_value()) << link << " read as " << Show(*got);
    EXPECT_EQ(got.error().message, want) << link;
  }
}

TEST(ParseURITest, FailuresNeverQuoteUserInformation) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"trojan://SECRET%zz@h:443", "trojan link: bad user information"},
      {"vless://SECRET%zz:x@h:443", "vless link: bad user information"},
      {"socks5://user:SECRET%g0@h:1080", "socks link: bad user information"},
      {"ssh://root:SE CRET@h", "ssh link: bad user information"},
      {"hysteria2://SECRET@h:443x,1000", R"(hysteria2 link: invalid port ":443x,1000" after host)"},
      {"trojan://SECRET@h:99x/%zz", R"(trojan link: invalid port ":99x" after host)"},
      {"tuic://SECRET:SECRET@h%zz:443", R"(tuic link: invalid URL escape "%zz")"},
      {VMess(R"({"id":"SECRET-UUID)"),
       "vmess link: bad JSON: json: syntax error while parsing value - invalid string: missing closing quote at offset 18"},
      {VMess(R"({"id":"SECRET" x})"),
       "vmess link: bad JSON: json: syntax error while parsing object - invalid literal at offset 16"},
  };
  for (const auto& [link, want] : cases) {
    auto got = ParseURI(link);
    ASSERT_FALSE(got.has_value()) << link;
    EXPECT_EQ(got.error().message, want) << link;
    EXPECT_EQ(got.error().message.find("SECRET"), std::string::npos) << link;
  }
}

}  // namespace
}  // namespace ostrel::node
