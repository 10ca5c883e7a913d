#!/usr/bin/env bash
# Installs what is missing, builds, and runs the agent in console mode on its
# defaults with its store under ./run/registry (Ctrl-C stops it).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh build
mkdir -p run/registry
export TARVEX_REGISTRY="$PWD/run/registry"
exec build/bin/tvx_agent
