/*
 * Feeds JSON text for a WireGuard endpoint through the reader and decoder, then checks either the
 * decoded options or the start of the error message. Endpoint() splices extra fields into an
 * otherwise complete document, and Decode() runs the result under the path "endpoints[0]", which
 * is why expected errors begin with it. One test covers given and default values, the other a
 * table of bad inputs.
 */
#include "internal/proxycore/wireguard/endpoint.h"

#include <gtest/gtest.h>

#include "internal/failure/try.h"
#include "internal/tree/tree.h"

namespace ostrel::proxycore::wireguard {
namespace {

// The JSON quotes are part of the value, so it can be joined into a document as it stands.
constexpr const char* kKey = "\"yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\"";

// Each extra is empty or starts with a comma, because it follows a finished field: `top` lands
// after private_key, `peer` after the peer's public_key.
std::string Endpoint(const std::string& top, const std::string& peer) {
  return std::string("{\"type\":\"wireguard\",\"tag\":\"wg\",\"address\":[\"10.0.0.2/32\",\"fd00::2/128\"],") +
         "\"private_key\":" + kKey + top + ",\"peers\":[{\"address\":\"198.51.100.1\",\"port\":51820," +
         "\"public_key\":" + kKey + peer + "}]}";
}

failure::Result<EndpointOptions> Decode(const std::string& json) {
  OSTREL_TRY_ASSIGN(auto t, tree::ReadJSON(json));
  return DecodeEndpoint(t, "endpoints[0]");
}

TEST(EndpointOptionsTest, CompilerOutputDecodes) {
  auto o = Decode(Endpoint(",\"mtu\":1408",
                           ",\"allowed_ips\":[\"10.0.0.0/8\",\"::/0\"],\"reserved\":[1,2,3],"
                           "\"pre_shared_key\":" +
                               std::string(kKey)));
  // Stops the test here on failure, since the lines below dereference the result.
  ASSERT_TRUE(o.has_value()) << o.error().message;
  EXPECT_EQ(o->mtu, 1408u);
  ASSERT_EQ(o->address.size(), 2u);
  EXPECT_EQ(o->address[1].String(), "fd00::2/128");
  ASSERT_EQ(o->peers.size(), 1u);
  const auto& p = o->peers[0];
  EXPECT_EQ(p.address, "198.51.100.1");
  EXPECT_EQ(p.port, 51820);
  EXPECT_EQ(p.config.reserved, (std::array<std::uint8_t, 3>{1, 2, 3}));
  EXPECT_EQ(p.config.allowed_ips.size(), 2u);
  EXPECT_NE(p.config.pre_shared_key, Key{});
  // Defaults: MTU 1420, every address routed to the peer.
  auto d = Decode(Endpoint("", ""));
  ASSERT_TRUE(d.has_value()) << d.error().message;
  EXPECT_EQ(d->mtu, 1420u);
  ASSERT_EQ(d->peers[0].config.allowed_ips.size(), 2u);
  EXPECT_EQ(d->peers[0].config.allowed_ips[0].String(), "0.0.0.0/0");
  EXPECT_EQ(d->peers[0].config.allowed_ips[1].String(), "::/0");
  EXPECT_EQ(d->peers[0].config.pre_shared_key, Key{});
}

TEST(EndpointOptionsTest, BadInputNamesItsKey) {
  struct Case {
    std::string json, error;
  };
  // Rows that leave out or break a field which Endpoint() writes itself spell out the whole
  // document. The row with private_key "x" also has an empty peer list, so it pins the order too:
  // the key's error is the one reported.
  const std::vector<Case> cases = {
      {Endpoint(",\"colour\":1", ""), "endpoints[0].colour: unknown field"},
      {Endpoint("", ",\"weight\":1"), "endpoints[0].peers[0].weight: unknown field"},
      {Endpoint(",\"mtu\":1000", ""), "endpoints[0].mtu: must be between 1280 and 65535, not 1000"},
      {Endpoint("", ",\"reserved\":[1,2]"), "endpoints[0].peers[0].reserved: needs exactly 3 bytes"},
      {Endpoint("", ",\"reserved\":[1,2,300]"), "endpoints[0].peers[0].reserved: byte 300 out of range"},
      {Endpoint("", ",\"allowed_ips\":[\"10.0.0.0/33\"]"), "endpoints[0].peers[0].allowed_ips: "},
      {Endpoint("", ",\"pre_shared_key\":\"c2hvcnQ=\""),
       "endpoints[0].peers[0].pre_shared_key: invalid key: expected base64 of 32 bytes"},
      {R"({"type":"wireguard","address":["10.0.0.2/32"],"private_key":"x","peers":[]})",
       "endpoints[0].private_key: invalid key"},
      {std::string(R"({"type":"wireguard","address":["10.0.0.2/32"],"private_key":)") + kKey + "}",
       "endpoints[0].peers: at least one peer is needed"},
      {std::string(R"({"type":"wireguard","private_key":)") + kKey + "}",
       "endpoints[0].address: at least one address is needed"},
      {std::string(R"({"type":"wireguard","address":["10.0.0.2/32"],"private_key":)") + kKey +
           R"(,"peers":[{"address":"a.example","public_key":)" + kKey + "}]}",
       "endpoints[0].peers[0].port: must be between 1 and 65535"},
  };
  for (const auto& c : cases) {
    auto o = Decode(c.json);
    ASSERT_FALSE(o.has_value()) << c.json;
    EXPECT_EQ(o.error().message.substr(0, c.error.size()), c.error) << o.error().message;
  }
}

}  // namespace
}  // namespace ostrel::proxycore::wireguard
