#!/usr/bin/env bash
# Applies the project's clang-format style to every C++ source in place.
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files '*.cpp' '*.h' | xargs -r clang-format -i
