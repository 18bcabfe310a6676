# Sourced by the scripts, from the repository's top folder. Sets PYTHON to the interpreter
# of a virtual environment and puts that environment's bin folder first on PATH, since
# Debian's own Python refuses pip outside one. An interpreter that already runs inside a
# virtual environment ($PYTHON, default python3) is used as it is; otherwise .venv in the
# repository is created from it, or reused when it runs the same Python version.

python_version() {
  "$1" -c 'import sys; print("%d.%d" % sys.version_info[:2])'
}

in_virtual_environment() {
  "$1" -c 'import sys; sys.exit(sys.prefix == sys.base_prefix)'
}

use_virtual_environment() {
  local base=${PYTHON:-python3}
  if in_virtual_environment "$base"; then
    PYTHON=$("$base" -c 'import sys; print(sys.executable)')
  else
    local venv=$PWD/.venv
    if ! { [ -x "$venv/bin/python" ] &&
           [ "$(python_version "$venv/bin/python" 2>/dev/null)" = "$(python_version "$base")" ] &&
           "$venv/bin/python" -m pip --version >/dev/null 2>&1; }; then
      echo "creating the virtual environment $venv"
      rm -rf "$venv"
      "$base" -m venv "$venv"
    fi
    PYTHON=$venv/bin/python
  fi
  PATH="$(dirname "$PYTHON"):$PATH"
  export PYTHON PATH
}
