#!/usr/bin/env bash
# Installs the Debian 12 packages the agent needs to build, run and be tested.
# Run as root on a fresh machine; packages already present are left alone.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache clang
  libssl-dev libxml2-dev zlib1g-dev libminizip-dev libpam0g-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  python3 python3-pytest curl openssl
  libpam-wrapper libnss-wrapper libresolv-wrapper
  # the web pages' browser test: headless Chromium driven through Selenium
  chromium chromium-driver python3-selenium
  # xmllint checks real API replies against the served DTD
  libxml2-utils
  # packaging: the Debian package (dpkg-shlibdeps), its checks, the setup
  # script's lint, and the installer's benchmark against makeself
  dpkg-dev lintian shellcheck hyperfine makeself
  # the SAN plugin: the HBA API library and its header (the tests build a fake
  # one from it), and testparm for the CIFS share list
  libhbaapi2 libhbaapi-dev samba-common-bin
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
