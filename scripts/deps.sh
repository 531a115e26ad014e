#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the benchmarks need, only those
# that are missing. Safe to run again; does nothing when everything is present.
set -euo pipefail

PACKAGES=(
  # build
  build-essential cmake pkg-config ccache clang lld libclang-rt-14-dev
  libmicrohttpd-dev libsqlite3-dev sqlite3 libpq-dev libcurl4-openssl-dev libexpat1-dev
  libicu-dev libxslt1-dev libxml2-dev libsodium-dev
  # tests
  libgtest-dev libgmock-dev googletest python3 python3-requests python3-zeep python3-xmlschema
  python3-prometheus-client
  postgresql postgresql-client util-linux procps curl openssl chromium python3-aiosmtpd
  # benchmarks
  libbenchmark-dev nginx wrk xsltproc
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# node and npm for the browser and interop tests, from Debian unless some other install put them on PATH.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "deps.sh: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
if ! $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"; then
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
