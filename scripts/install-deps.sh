#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
set -euo pipefail

packages=(
  # build tools
  build-essential g++ cmake ninja-build ccache pkg-config git lld
  # libraries
  libboost1.81-dev libboost-context1.81-dev
  libfmt-dev nlohmann-json3-dev libyaml-cpp-dev libyaml-dev libre2-dev
  libssl-dev libcurl4-openssl-dev libsodium-dev libldns-dev
  libpsl-dev publicsuffix libidn2-dev uuid-dev libzip-dev libnl-3-dev libnl-route-3-dev
  libsecret-1-dev libcrypt-dev libsqlite3-dev libssh-dev libnghttp2-dev zlib1g-dev libbrotli-dev libzstd-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libnghttp3-dev libgnutls28-dev ngtcp2-server ngtcp2-client
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  curl python3 python3-yaml iproute2 procps openssl ca-certificates netcat-openbsd
  lsof dbus gsettings-desktop-schemas libglib2.0-bin libkf5config-bin
  # the secret store's keyring in a test session, and the backup envelope's independent reader
  gnome-keyring python3-cryptography
  # the web UI sign-in page in a headless browser, with fonts for CJK and emoji names
  chromium chromium-driver python3-selenium fonts-noto-cjk fonts-noto-color-emoji
  # the browsers whose ClientHellos the fingerprint comparison captures
  firefox-esr
  # the web UI's build and tests (packages from the npm registry; npm below)
  nodejs
  # test peers, run as black boxes on loopback
  dante-server tinyproxy microsocks shadowsocks-libev v2ray trojan unbound
  openssh-server openssh-client nginx-light gnutls-bin
  # a LAN for router mode: DHCP server and client in the test's namespaces
  dnsmasq-base udhcpc
  # the WireGuard endpoint: its userspace TCP/IP stack, and a real peer for its tests
  liblwip-dev wireguard-go
  # the TUN inbound's routes and redirect (netlink, nftables; nft observes them in tests)
  libmnl-dev libnftables-dev nftables
  # ping through the TUN inbound in its namespace test
  iputils-ping
  # nginx's stream module: TLS in front of the test servers of TLS-only protocols
  libnginx-mod-stream
  # shadowsocks server plug-ins
  simple-obfs shadowsocks-v2ray-plugin
  # HTTP load for the API benchmark; command timing for the CLI benchmark
  wrk hyperfine
  # the helper's tests: unit files checked with systemd-analyze, peers made with setpriv
  systemd util-linux
  # the desktop program: its window and web view, its crash and hang stacks, and its tests
  # under Xvfb (the window, a global shortcut, a fake tray host, a mock notification server)
  libgtk-4-dev libwebkitgtk-6.0-dev libx11-dev libunwind-dev xvfb xauth xdotool python3-dbusmock python3-dbus
  python3-gi
  # the diagnostics CPU profile (gperftools, google-pprof reads it) and the thread stacks
  libgoogle-perftools-dev google-perftools libunwind-dev
  # the WebDAV client's XML reader, and the WebDAV server its tests run
  libexpat1-dev rclone
)

# Optional: clang 16 with libFuzzer for scripts/fuzz.sh, which installs them
# on demand (install-deps.sh --fuzz); the tests and CI do not need them.
fuzz_packages=(clang-16 libclang-rt-16-dev)
if [ "${1:-}" = "--fuzz" ]; then packages=("${fuzz_packages[@]}"); fi
# Debian's npm, unless a Node.js that brings its own npm is installed.
if [ "${1:-}" != "--fuzz" ] && ! command -v npm >/dev/null 2>&1; then packages+=(npm); fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get update -qq
  # Peers' own services must not start on install: tests start them on loopback.
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
    $SUDO chmod +x /usr/sbin/policy-rc.d
    trap '$SUDO rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
