/*
 * Fills a fresh profile from fixed values and returns it by value; the two listen addresses are
 * its only inputs.
 */
#include "internal/profile/starter.h"

namespace ostrel::profile {

Profile StarterProfile(std::string listen, std::string browser_listen) {
  Profile p;
  p.mode = "rule";
  p.listen = std::move(listen);
  p.browser_listen = std::move(browser_listen);
  p.test_url = kDefaultTestURL;
  p.dns.remote = {"https://1.1.1.1/dns-query"};
  p.dns.direct = {"system"};
  Group proxy;
  proxy.name = "Proxy";
  proxy.type = "select";
  proxy.proxies = {"DIRECT"};
  p.groups.push_back(std::move(proxy));
  // MATCH takes whatever the lines above it leave, so a new rule has to go before it.
  p.rules = {
      "IP-CIDR,192.168.0.0/16,DIRECT",
      "IP-CIDR,10.0.0.0/8,DIRECT",
      "IP-CIDR,172.16.0.0/12,DIRECT",
      "IP-CIDR,127.0.0.0/8,DIRECT",
      "GEOSITE,cn,DIRECT",
      "GEOIP,cn,DIRECT",
      "MATCH,Proxy",
  };
  return p;
}

}  // namespace ostrel::profile
