#!/usr/bin/env bash
# Formats the tree in place: C++ with clang-format (.clang-format), Python with ruff
# (pyproject.toml), then applies ruff's safe lint fixes (import order, unused imports).
# Usage: scripts/format.sh [--check]   (--check changes nothing and fails on a difference)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/python_env.sh
# The pinned tools of the project's Python environment (requirements.txt) come first: another
# clang-format version formats differently.
PATH="$(dirname "$PYTHON"):$PATH"
check=${1:-}
mapfile -t cpp_files < <(git ls-files '*.cpp' '*.hpp')
if [ "$check" = "--check" ]; then
  clang-format --dry-run --Werror "${cpp_files[@]}"
  ruff format --check .
  ruff check .
else
  clang-format -i "${cpp_files[@]}"
  ruff format .
  ruff check --fix .
fi
