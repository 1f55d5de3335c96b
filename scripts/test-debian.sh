#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Debian packages as a user of the distribution gets them: builds them with
# `dpkg-buildpackage -us -uc -b` from a clean copy of the tree (the files git tracks or would
# add, no build folders), checks the build log's hardening flags (blhc) and the built objects'
# (readelf), lintian (no errors), what each package holds and that no build path is inside,
# installs them with apt-get, and then, from the installed files only: builds the README's C host
# with pkg-config and with find_package(Quillon) and runs it against the simulated library, runs
# `quillon --version` and `quillon --sim info`, and runs the README's Python host with the
# system's Python. Removes what it installed afterwards (also on failure), so that the machine's
# packages are as they were; the build tools (debhelper, dh-python, lintian, ...) are installed
# through scripts/deps.sh when missing and kept, like every other leg's tools.
# Refuses to run when one of the packages is installed already, or when a file of theirs exists
# outside any package (a `cmake --install --prefix /usr`, say): it would replace them.
# The suite itself is the test command's; the package build here skips it (DEB_BUILD_OPTIONS=nocheck).
# Exits non-zero on any failure.
# Usage: scripts/test-debian.sh   (QUILLON_DEBIAN_KEEP=1 keeps the scratch folder with the packages and logs)
set -euo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS
version=$(sed -n 's/^project(Quillon VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
packages=(libquillon1 libquillon-dev quillon libquillon-sim1 python3-quillon)
triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
libdir=/usr/lib/$triplet
python=/usr/bin/python3  # the system's, not a pyenv python3 on PATH
failed=0
fail() { echo "FAIL: $*"; failed=1; }
SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
# apt-get, waiting while another package manager holds the dpkg lock.
apt_get() { $SUDO env DEBIAN_FRONTEND=noninteractive apt-get -q -y -o DPkg::Lock::Timeout="${QUILLON_APT_WAIT:-900}" "$@"; }

echo "== the packages' version is project()'s"
changelog_version=$(dpkg-parsechangelog -l debian/changelog -SVersion)
[ "$changelog_version" = "$version" ] \
  || { echo "FAIL: debian/changelog is at $changelog_version, project() at $version (dch -v $version)"; exit 1; }

for p in "${packages[@]}"; do
  if dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -qv '^not-installed$'; then
    echo "FAIL: $p is installed already; this test installs and removes the packages itself (apt-get purge ${packages[*]})"
    exit 1
  fi
done
bash scripts/deps.sh debhelper dh-python pybuild-plugin-pyproject python3-all lintian blhc cmake ninja-build pkg-config

work=$(mktemp -d)
installed=()
remove_installed() {  # purges exactly what this script's install added
  ((${#installed[@]})) || return 0
  apt_get purge "${installed[@]}" >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; return 1; }
  installed=()
}
# shellcheck disable=SC2317  # run by the trap
cleanup() {
  remove_installed || echo "FAIL: could not remove ${installed[*]}"
  if [ -n "${QUILLON_DEBIAN_KEEP:-}" ]; then echo "kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

echo "== dpkg-buildpackage -us -uc -b from a clean copy of the tree"
src=$work/quillon-$version
mkdir -p "$src"
git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' f; do [ -e "$f" ] || [ -L "$f" ] && printf '%s\0' "$f"; done |
  tar -c --null -T - | tar -x -C "$src"
build_started=$SECONDS
(cd "$src" && DEB_BUILD_OPTIONS="nocheck parallel=${JOBS:-$(nproc)}" dpkg-buildpackage -us -uc -b -Pnocheck) \
  >"$work/build.log" 2>&1 || { tail -40 "$work/build.log"; echo "FAIL: dpkg-buildpackage failed"; exit 1; }
echo "built in $((SECONDS - build_started)) s: $(cd "$work" && echo ./*.deb)"
deb() { ls "$work/${1}_${version}_"*.deb; }

echo "== hardening: the distribution's flags on every compile and link line (blhc), and in the objects"
blhc --debian --all "$work/build.log" || fail "blhc: build flags missing (above)"
mkdir -p "$work/contents"
for p in "${packages[@]}"; do dpkg-deb -x "$(deb "$p")" "$work/contents/$p"; done
for f in quillon/usr/bin/quillon "libquillon1$libdir/libquillon.so.$version" "libquillon-sim1$libdir/libquillon_sim.so.$version"; do
  elf=$work/contents/$f
  grep -q GNU_RELRO <<<"$(readelf -lW "$elf")" || fail "$f: no RELRO"
  grep -q BIND_NOW <<<"$(readelf -dW "$elf")" || fail "$f: not linked with -z now"
  imports=$(nm -D --undefined-only "$elf")
  grep -q ' __stack_chk_fail@' <<<"$imports" || fail "$f: no stack protector"
  grep -q '_chk@' <<<"$imports" || fail "$f: no fortified calls"
done
grep -q 'Type: *DYN' <<<"$(readelf -hW "$work/contents/quillon/usr/bin/quillon")" || fail "quillon is not a position-independent executable"

echo "== lintian (no errors)"
lintian_rc=0
lintian -I --fail-on error "$work/quillon_${version}_"*.changes >"$work/lintian.out" 2>&1 || lintian_rc=$?
grep -v '^running with root privileges' "$work/lintian.out" || echo "(nothing)"
[ "$lintian_rc" -eq 0 ] || fail "lintian exited $lintian_rc"
grep -q '^E: ' "$work/lintian.out" && fail "lintian reports errors"

echo "== what each package holds (dpkg -c: files and links, directories left out)"
for p in "${packages[@]}"; do
  echo "-- $p: $(dpkg-deb -f "$(deb "$p")" Depends)"
  dpkg -c "$(deb "$p")" | awk '$1 !~ /^d/ { $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); print "   " $0 }'
done
expect_files() {  # package, paths (relative to /)...
  local p=$1 f; shift
  for f in "$@"; do [ -e "$work/contents/$p/$f" ] || [ -L "$work/contents/$p/$f" ] || fail "$p does not hold /$f"; done
}
expect_files libquillon1 "$libdir/libquillon.so.1" "$libdir/libquillon.so.$version" usr/lib/udev/rules.d/70-quillon.rules \
  usr/share/doc/libquillon1/copyright
expect_files libquillon-dev usr/include/quillon/quillon.h usr/include/quillon/quillon_version.h "$libdir/libquillon.so" \
  "$libdir/pkgconfig/quillon.pc" "$libdir/cmake/Quillon/QuillonConfig.cmake" "$libdir/cmake/Quillon/QuillonTargets.cmake"
expect_files quillon usr/bin/quillon usr/share/man/man1/quillon.1.gz usr/share/bash-completion/completions/quillon
expect_files libquillon-sim1 "$libdir/libquillon_sim.so" "$libdir/libquillon_sim.so.1" "$libdir/cmake/Quillon/QuillonSimTargets.cmake"
expect_files python3-quillon usr/lib/python3/dist-packages/quillon/__init__.py usr/lib/python3/dist-packages/quillon/py.typed \
  usr/lib/python3/dist-packages/quillon/_version.py
[ "$(dpkg-deb -f "$(deb libquillon-dev)" Depends)" = "libquillon1 (= $version)" ] || fail "libquillon-dev does not depend on libquillon1 (= $version)"
grep -q "libquillon1 (>= $version)" <<<"$(dpkg-deb -f "$(deb python3-quillon)" Depends)" || fail "python3-quillon does not depend on libquillon1"
for p in libquillon1 libquillon-sim1; do
  grep -q "^ QuillonGetVersion@Base $version\$" <<<"$(dpkg-deb -I "$(deb $p)" symbols)" || fail "$p carries no symbols file"
done
# Nothing refers to the folder it was built in (debug symbols included).
for d in "$work"/*-dbgsym_*.deb; do dpkg-deb -x "$d" "$work/contents/dbgsym"; done
built_in=$(grep -rlF "$src" "$work/contents" || true)
[ -z "$built_in" ] || fail "the packages name the build folder $src: $built_in"
# debian/copyright carries LICENSE's notice and terms.
copyright=$work/contents/libquillon1/usr/share/doc/libquillon1/copyright
holder=$(sed -n 's/^Copyright (c) //p' LICENSE)
grep -qx "Copyright: $holder" "$copyright" || fail "debian/copyright does not name '$holder'"
diff <(sed -n '/^Permission is hereby granted/,$p' LICENSE) \
     <(sed -n '/^ Permission is hereby granted/,/^[^ ]/p' "$copyright" | sed -e 's/^ //' -e 's/^\.$//') \
  || fail "the licence in debian/copyright is not LICENSE's"

echo "== apt-get install of the packages"
overwritten=()
for p in "${packages[@]}"; do
  while read -r f; do [ -e "$f" ] && [ ! -d "$f" ] && overwritten+=("$f"); done \
    < <(dpkg -c "$(deb "$p")" | awk '{print substr($6, 2)}')
done
((${#overwritten[@]} == 0)) || { echo "FAIL: the packages would replace files no package owns: ${overwritten[*]}"; exit 1; }
dpkg-query -W -f='${binary:Package}\n' | sort >"$work/before"
debs=(); for p in "${packages[@]}"; do debs+=("$(deb "$p")"); done
rc=0; apt_get install --no-install-recommends "${debs[@]}" >"$work/install.log" 2>&1 || rc=$?
dpkg-query -W -f='${binary:Package}\n' | sort >"$work/after"
mapfile -t installed < <(comm -13 "$work/before" "$work/after")
[ "$rc" -eq 0 ] || { cat "$work/install.log"; echo "FAIL: apt-get install failed"; exit 1; }
echo "installed: ${installed[*]}"

echo "== the README's C host, built from the installed files with pkg-config and with find_package(Quillon)"
host=$work/host
mkdir -p "$host/cmake"
awk '/^```c$/ { inside = 1; next } /^```$/ { inside = 0 } inside' README.md >"$host/app.c"
awk '/^```python$/ { inside = 1; next } /^```$/ { inside = 0 } inside' README.md >"$host/app.py"
# The host's own environment: nothing of the tree, the build or a pyenv.
host_env=(env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$work" LC_ALL=C.UTF-8)
[ "$("${host_env[@]}" pkg-config --modversion quillon)" = "$version" ] || fail "pkg-config finds no quillon $version"
# shellcheck disable=SC2016  # expanded by the host's shell
(cd "$host" && "${host_env[@]}" sh -c 'cc -std=c11 -Wall -Wextra -pedantic -Werror app.c -o app-pkgconfig $(pkg-config --cflags --libs quillon) -pthread') \
  || fail "the C host does not build with pkg-config"
{ echo 'cmake_minimum_required(VERSION 3.25)'; echo 'project(ReadmeHost C)'; echo 'add_executable(app ../app.c)'
  awk '/^```cmake$/ { inside = 1; next } /^```$/ { inside = 0 } inside' README.md; } >"$host/cmake/CMakeLists.txt"
if { "${host_env[@]}" cmake -S "$host/cmake" -B "$host/cmake/build" -G Ninja && "${host_env[@]}" cmake --build "$host/cmake/build"; } \
     >"$host/cmake.log" 2>&1; then
  cp "$host/cmake/build/app" "$host/app-cmake"
else
  cat "$host/cmake.log"; fail "the C host does not build with find_package(Quillon)"
fi
"${host_env[@]}" quillon sfs build "$host/fw.sfs" headset version=0x30001 seed=5 >/dev/null || fail "quillon sfs build failed"
for kind in pkgconfig cmake; do
  exe=$host/app-$kind
  [ -x "$exe" ] || continue
  linked=$(ldd "$exe" | sed -n 's/^[[:space:]]*libquillon\.so\.1 => \([^ ]*\) .*/\1/p')
  [ "$(readlink -f "$linked")" = "$libdir/libquillon.so.$version" ] || fail "$kind: linked against '${linked:-nothing}', not the package's library"
  out=$(cd "$host" && "${host_env[@]}" QUILLON_SIM_DIR="$host/state-$kind" LD_PRELOAD="$libdir/libquillon_sim.so" "$exe" fw.sfs 2>&1 | tr '\r' '\n') \
    || fail "$kind: the C host failed against the simulated library: $out"
  for line in "Quillon $version (built with $version)" "Product: Quillon Headset" "SetANC(2): OK, now 2" "upgrade: 100 %, OK"; do
    grep -qxF "$line" <<<"$out" || fail "$kind: the C host did not print '$line'"
  done
  grep -qx 'Version: 0x30001' <<<"$("${host_env[@]}" quillon --sim-dir "$host/state-$kind" flash info 2>&1)" \
    || fail "$kind: the upgraded image is not in the simulated headset's state"
done

echo "== the installed tool"
out=$("${host_env[@]}" quillon --version) || fail "quillon --version failed"
[ "$out" = "quillon $version"$'\n'"library $version" ] || fail "quillon --version says: $out"
out=$("${host_env[@]}" quillon --sim info 2>&1) || fail "quillon --sim info failed: $out"
grep -q 'Quillon Headset' <<<"$out" || fail "quillon --sim info shows no headset: $out"
grep -q 'trace decode' <<<"$("${host_env[@]}" MANWIDTH=100 man quillon 2>/dev/null)" || fail "man quillon does not show the manual page"

echo "== the binding, from the system's Python"
out=$(cd "$host" && "${host_env[@]}" "$python" -c 'import quillon; print(quillon.__file__, quillon.__version__, quillon.library_version())') \
  || fail "the binding does not import: $out"
[ "$out" = "/usr/lib/python3/dist-packages/quillon/__init__.py $version $version" ] || fail "the binding says: $out"
out=$(cd "$host" && "${host_env[@]}" QUILLON_SIM_DIR="$host/state-python" QUILLON_LIBRARY="$libdir/libquillon_sim.so" \
      "$python" app.py fw.sfs 2>&1) || fail "the README's Python host failed: $out"
for line in "quillon $version on library $version" "Product: Quillon Headset" "ANC: 2" "upgrade: 100 %"; do
  grep -qxF "$line" <<<"$out" || fail "the Python host did not print '$line'"
done

echo "== removal: the machine's packages as they were"
remove_installed || fail "the packages could not be removed"
dpkg-query -W -f='${binary:Package}\n' | sort | diff "$work/before" - || fail "the installed packages differ from before the test"
for f in "$libdir/libquillon.so.1" /usr/bin/quillon /usr/lib/udev/rules.d/70-quillon.rules /usr/lib/python3/dist-packages/quillon; do
  [ ! -e "$f" ] || fail "$f is left after the removal"
done

echo "debian: $((SECONDS - started)) s in all"
[ "$failed" -eq 0 ] && echo "debian: all checks passed"
exit "$failed"
