#!/usr/bin/env bash
# Installs what the daemon needs to build, run and be tested on Debian 12.
# Idempotent: packages already present are left alone.
set -euo pipefail

packages=(
  g++ cmake ninja-build ccache pkg-config git curl
  # Boost 1.81: Asio, Beast, JSON, URL (never libboost-all-dev, which is 1.74)
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev ca-certificates
  libspdlog-dev libfmt-dev nlohmann-json3-dev libyaml-cpp-dev
  libsecret-1-dev
  libgtest-dev libgmock-dev
  # tests: real shells, a real secret service, the agent CLI's runtime
  bash zsh dbus gnome-keyring nodejs
  # benchmarks
  wrk nginx-light procps
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
