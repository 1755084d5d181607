#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: only missing packages are installed; sudo is used only when not root.
set -euo pipefail

PACKAGES=(
  build-essential g++ make cmake ninja-build ccache pkg-config git
  clang libclang-rt-14-dev clang-16 libclang-rt-16-dev
  libboost1.81-all-dev libboost-url1.81-dev
  libssl-dev libnghttp2-dev
  libyaml-cpp-dev nlohmann-json3-dev libsqlite3-dev libxxhash-dev
  libcli11-dev libspdlog-dev libfmt-dev libre2-dev libjemalloc-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libprotobuf-dev protobuf-compiler libgrpc++-dev libgrpc-dev protobuf-compiler-grpc
  nodejs
)
# nats-server is the node benchmark's comparison peer and nothing else: `make
# bench` asks for it with --bench; the build and the tests never need it.
if [ "${1:-}" = "--bench" ]; then PACKAGES+=(nats-server); fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PACKAGES[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  if [ "$status" != "install ok installed" ]; then missing+=("$p"); fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#PACKAGES[@]} packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
# Node.js 20 ships npm inside the nodejs package; Debian's separate npm package conflicts with it.
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
