#!/usr/bin/env bash
# The test suite under AddressSanitizer + UBSan.  Builds a copy of the
# checkout (same commit, same working files) in build-asan/tree with
# -DKD_SANITIZE=ON, so the release modules in the checkout stay as they are,
# and runs the suite there.  Any sanitizer report fails the run.
# KD_WERROR=ON (as CI sets it) makes warnings errors, as in the release
# build.  Needs the packages of scripts/setup.sh; registers nothing.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out="$root/build-asan"
tree="$out/tree"
jobs=${KD_BUILD_JOBS:-$(nproc)}

# The copy: a clone (for the commit and its history), then the checkout's
# own working files on top.
if [ ! -d "$tree/.git" ]; then
  rm -rf "$tree"
  mkdir -p "$out"
  git clone -q --no-checkout "$root" "$tree"
fi
git -C "$tree" fetch -q "$root" HEAD
git -C "$tree" checkout -q --force --detach FETCH_HEAD
# Uncommitted work is copied over the checkout.  Only files whose content
# differs are copied, and they get the time of the copy: a kept source time
# older than the tree's last build would let ninja skip the rebuild.
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
(cd "$root" && git ls-files -z --cached --others --exclude-standard | tar --null -T - -c -f - --ignore-failed-read) \
  | tar -x -f - -C "$stage"
(cd "$stage" && find . -type f -print0) | while IFS= read -r -d '' f; do
  if ! cmp -s "$stage/$f" "$tree/$f"; then
    mkdir -p "$(dirname "$tree/$f")"
    cp "$stage/$f" "$tree/$f"
  fi
done

cmake -S "$tree" -B "$tree/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKD_SANITIZE=ON -DKD_WERROR="${KD_WERROR:-OFF}" >/dev/null
cmake --build "$tree/build" -j "$jobs"

asan=$(g++ -print-file-name=libasan.so)
stdcxx=$(g++ -print-file-name=libstdc++.so.6)
log="$out/reports"
rm -rf "$log"
mkdir -p "$log"
# The interpreter is not instrumented: libasan must come first, and with
# torch also libstdc++, whose __cxa_throw libasan's interceptor needs.
# Python's own allocator is switched off so freed objects are seen.
# (The log paths are quoted: the sanitizers split their options at spaces.)
export LD_PRELOAD="$asan:$stdcxx"
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:log_path='$log/asan'"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path='$log/ubsan'"
export PYTHONMALLOC=malloc
# One thread per test process: sanitizers look for memory errors, and
# OpenMP teams spinning under them (several test processes at once) only
# make the run slow.
export OMP_NUM_THREADS=1
status=0
if [ $# -eq 0 ]; then set -- tests; fi
(cd "$tree" && /usr/bin/python3 -m pytest -q -n "${KD_TEST_JOBS:-4}" -p no:cacheprovider "$@") || status=$?
unset LD_PRELOAD
# A report in a child process may not fail its test: every report fails the run.
if compgen -G "$log/*" >/dev/null; then
  echo "sanitizer reports:" >&2
  for f in "$log"/*; do echo "== $f" >&2; head -60 "$f" >&2; done
  status=1
fi
exit $status
