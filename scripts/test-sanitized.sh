#!/usr/bin/env bash
# Builds _accel with AddressSanitizer + UndefinedBehaviorSanitizer into its own venv
# (.venv-asan, build dir build/asan) and runs the whole test suite against that build.
# Any out-of-bounds access or undefined behaviour aborts the run with a report on stderr.
# Extra arguments go to pytest, e.g. scripts/test-sanitized.sh tests/test_properties.py -x
set -euo pipefail
cd "$(dirname "$0")/.."

python -m venv .venv-asan
py=.venv-asan/bin/python
# The project's runtime and test dependencies, read from pyproject.toml, plus the build backend.
deps=$($py -c 'import tomllib; p = tomllib.load(open("pyproject.toml", "rb")); print("\n".join(p["build-system"]["requires"] + p["project"]["dependencies"] + p["project"]["optional-dependencies"]["test"]))')
mapfile -t deps <<<"$deps"
$py -m pip install -q "${deps[@]}"
# CORVANE_SANITIZE turns on -fsanitize=address,undefined. Conversions of out-of-range doubles
# to integers are checked as well (a fresh build dir picks up CXXFLAGS). The library is kept
# unstripped so that reports name functions and source lines.
CXXFLAGS="${CXXFLAGS:-} -fsanitize=float-cast-overflow -fno-sanitize-recover=float-cast-overflow" \
CORVANE_SANITIZE=ON $py -m pip install -q --no-build-isolation --no-deps \
    --config-settings=build-dir=build/asan --config-settings=install.strip=false .

# ASan must come first; libstdc++ must be loaded when ASan starts so that its exception
# interceptors find the real __cxa_throw (the interpreter itself does not link libstdc++).
export LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
# The interpreter itself is not built for leak checking; the leak tests measure memory instead.
# A failed malloc (a huge array) returns NULL, which NumPy reports as MemoryError.
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export PYTHONMALLOC=malloc
# Tells the tests to draw fewer generated cases and to skip what the sanitizer distorts
# (resident-memory growth, allocations that its operator new aborts on instead of throwing).
export CORVANE_SANITIZED=1
# --capture=sys: the sanitizers write their reports to file descriptor 2 directly; pytest's
# default fd capture would swallow them when the process aborts.
$py -m pytest -p no:cacheprovider --capture=sys "$@"
