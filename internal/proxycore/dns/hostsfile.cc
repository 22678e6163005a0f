/*
 * Turns hosts and nsswitch.conf texts into a name table and a source order, and answers lookups
 * from both. The two parsers share the same line and word splitting, and Key puts names in one
 * form both when the table is filled and when it is searched, so the two sides have to keep using
 * it. SystemHosts caches the parsed results under a mutex and parses a file again when its
 * modification time or size differs from the stamp kept with them.
 */
#include "internal/proxycore/dns/hostsfile.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace ostrel::proxycore::dns {
namespace {

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The words of one line, up to a "#".
std::vector<std::string_view> Words(std::string_view line) {
  if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && Blank(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !Blank(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

template <typename Fn>
void ForEachLine(std::string_view text, Fn fn) {
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    fn(text.substr(0, nl));
    // A last line without a newline has been handed over whole by now; going on would add npos +
    // 1, which is 0, and loop forever.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// Drops one trailing dot and lowers ASCII letters alone, whatever the locale: "Host.LAN." becomes
// "host.lan". A lone "." becomes empty, which the parser skips.
std::string Key(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return std::move(s).str();
}

}  // namespace

HostsTable ParseHostsFile(std::string_view text) {
  HostsTable table;
  ForEachLine(text, [&](std::string_view line) {
    const std::vector<std::string_view> words = Words(line);
    if (words.size() < 2) return;
    auto addr = netaddr::Addr::Parse(words.front());
    if (!addr || !addr->IsValid()) return;
    for (std::size_t i = 1; i < words.size(); ++i) {
      std::string key = Key(words[i]);
      if (key.empty()) continue;
      auto& list = table[std::move(key)];
      // A name may stand on several lines; its addresses add up in file order, and a repeated one
      // is kept once.
      if (std::find(list.begin(), list.end(), *addr) == list.end()) list.push_back(*addr);
    }
  });
  return table;
}

FilesOrder ReadFilesOrder(std::string_view nsswitch) {
  FilesOrder order = FilesOrder::kFirst;
  bool seen = false;
  ForEachLine(nsswitch, [&](std::string_view line) {
    std::vector<std::string_view> words = Words(line);
    // The first "hosts:" line decides; later ones are ignored.
    if (seen || words.empty()) return;
    std::string_view head = words.front();
    std::size_t colon = head.find(':');
    if (colon == std::string_view::npos || head.substr(0, colon) != "hosts") return;
    seen = true;
    // The sources follow the colon, in the same word or in the next ones;
    // "[...]" actions between them are not sources.
    std::vector<std::string_view> sources;
    if (colon + 1 < head.size()) sources.push_back(head.substr(colon + 1));
    sources.insert(sources.end(), words.begin() + 1, words.end());
    bool dns = false;
    // A line that is there but lacks "files" means kNone, unlike a missing line. "files dns" gives
    // kFirst, "dns files" gives kAfterDNS, "dns" gives kNone.
    order = FilesOrder::kNone;
    for (std::string_view s : sources) {
      if (s == "dns") dns = true;
      if (s == "files") {
        order = dns ? FilesOrder::kAfterDNS : FilesOrder::kFirst;
        return;
      }
    }
  });
  return order;
}

SystemHosts::Stamp SystemHosts::StampOf(const std::string& path) {
  struct stat st{};
  // A file that cannot be examined gets the stamp -1/-1, which no readable file has because sizes
  // start at 0.
  if (::stat(path.c_str(), &st) != 0) return {};
  return {static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec,
          static_cast<long long>(st.st_size)};
}

SystemHosts::Answer SystemHosts::Lookup(std::string_view name, bool v6) {
  // Stamps are taken before the texts are read. If a file changes in between, the older stamp is
  // kept and the next lookup reads it again.
  const Stamp hosts = StampOf(files_.hosts);
  const Stamp nsswitch = StampOf(files_.nsswitch);
  std::lock_guard lock(mu_);
  if (!(hosts == hosts_stamp_)) {
    // A file that has gone empties the table, so its old names stop answering.
    table_ = hosts.size >= 0 ? ParseHostsFile(ReadAll(files_.hosts)) : HostsTable{};
    hosts_stamp_ = hosts;
  }
  if (!(nsswitch == nsswitch_stamp_)) {
    order_ = nsswitch.size >= 0 ? ReadFilesOrder(ReadAll(files_.nsswitch)) : FilesOrder::kFirst;
    nsswitch_stamp_ = nsswitch;
  }
  Answer out;
  out.order = order_;
  auto it = table_.find(Key(name));
  if (it == table_.end()) return out;
  for (const netaddr::Addr& a : it->second) {
    // True for IPv4 addresses when v6 is false and for the others when it is true.
    if (a.Is4() != v6) out.addrs.push_back(a);
  }
  return out;
}

}  // namespace ostrel::proxycore::dns
