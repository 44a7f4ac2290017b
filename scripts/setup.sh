#!/usr/bin/env bash
# Installs what the build and the tests need on a fresh Debian machine, builds in place and
# makes the sample's Shapley model.
# Python packages go into the active virtualenv, else into the project's .venv (created here,
# on Python 3.11, seeing the system's packages so that pinned ones already there are reused).
set -euo pipefail
cd "$(dirname "$0")/.."
export DEBIAN_FRONTEND=noninteractive
need=""
command -v java >/dev/null || need+=" default-jre-headless"
[ -f /usr/include/eigen3/Eigen/Core ] || need+=" libeigen3-dev"
[ -f /usr/include/zlib.h ] || need+=" zlib1g-dev"
[ -f /usr/include/szlib.h ] || need+=" libaec-dev"
command -v ccache >/dev/null || need+=" ccache"
command -v python3 >/dev/null || need+=" python3"
compgen -G "/usr/lib/postgresql/*/bin/initdb" >/dev/null || need+=" postgresql"
[ -f /usr/share/java/postgresql.jar ] || need+=" libpostgresql-jdbc-java"
if [ -z "${VIRTUAL_ENV:-}" ] && [ ! -x .venv/bin/python ]; then
  python3 -c "import ensurepip, venv" 2>/dev/null || need+=" python3-venv"
fi
if [ -n "$need" ]; then
  echo "installing:$need"
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends $need >/dev/null
fi
if [ -z "${VIRTUAL_ENV:-}" ] && [ ! -x .venv/bin/python ]; then
  python3 -c 'import sys; sys.exit(sys.version_info[:2] < (3, 11))' || {
    echo "Python 3.11 or newer is needed; python3 is $(python3 --version)" >&2
    exit 1
  }
  echo "creating the virtualenv .venv"
  python3 -m venv --system-site-packages .venv
fi
. scripts/python_env.sh
"$PYTHON" -m pip install -q --disable-pip-version-check -r requirements.txt -c constraints.txt
# The project's .venv imports the in-place build and the platform layer (a .pth file), so
# `python` runs the samples and the launcher once .venv is activated. Another active
# virtualenv is not tied to this checkout and is left as it is.
if [ "$PYTHON" = "$PWD/.venv/bin/python" ]; then
  site=$("$PYTHON" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
  printf '%s\n%s\n' "$PWD" "$PWD/platform_layer" >"$site/vantel_metrics_plugin_inplace.pth"
fi
scripts/build.sh
# The sample's Shapley model is pickled for the installed scikit-learn.
"$PYTHON" scripts/make_shap_job_files.py --if-outdated
