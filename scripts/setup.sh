#!/usr/bin/env bash
# Installs what the build and the tests need on a fresh Debian machine, then builds in place.
set -euo pipefail
cd "$(dirname "$0")/.."
export DEBIAN_FRONTEND=noninteractive
need=""
command -v java >/dev/null || need+=" default-jre-headless"
[ -f /usr/include/eigen3/Eigen/Core ] || need+=" libeigen3-dev"
command -v ccache >/dev/null || need+=" ccache"
compgen -G "/usr/lib/postgresql/*/bin/initdb" >/dev/null || need+=" postgresql"
[ -f /usr/share/java/postgresql.jar ] || need+=" libpostgresql-jdbc-java"
if [ -n "$need" ]; then
  echo "installing:$need"
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends $need >/dev/null
fi
python3 -m pip install -q --disable-pip-version-check -r requirements.txt -c constraints.txt
scripts/build.sh
