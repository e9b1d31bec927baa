#!/usr/bin/env bash
# Installs everything the build, the tests and the demo need. Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config
  libboost1.81-dev nlohmann-json3-dev libcurl4-openssl-dev libcli11-dev
  libspdlog-dev libfmt-dev libsystemd-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  python3 openssl ca-certificates curl jq procps util-linux time
  iproute2 nftables wireguard-tools wireguard-go openvpn strace
  v2ray shadowsocks-libev
  dpkg-dev file groff-base man-db systemd systemd-container zsh fish
  clang-19 libfuzzer-19-dev libclang-rt-19-dev clang-format-19 lld-19
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: everything is installed"
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
