# Sourced by the scripts: picks the Python they use and exports it as PYTHON.
# The active virtualenv, else the project's .venv when it exists, else python3.
if [ -n "${VIRTUAL_ENV:-}" ] && [ -x "$VIRTUAL_ENV/bin/python" ]; then
  PYTHON="$VIRTUAL_ENV/bin/python"
elif [ -x .venv/bin/python ]; then
  PYTHON="$PWD/.venv/bin/python"
else
  PYTHON=$(python3 -c "import sys; print(sys.executable)")
fi
export PYTHON
