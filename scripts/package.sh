#!/usr/bin/env bash
# Builds the Debian package from a clean checkout of the committed tree (HEAD), checks what it
# holds, and prints the directory the .deb is in. Nothing is installed.
#
#   bash scripts/package.sh              into a new directory under ${TMPDIR:-/tmp}
#   OUT=dist bash scripts/package.sh     into dist/
#   bash scripts/package.sh --check F    only check an existing package file F
set -euo pipefail
cd "$(dirname "$0")/.."

# Every file the package must carry, with its mode.
expected_files() {
  cat <<'EOF'
0755 ./usr/bin/corvale
0755 ./usr/libexec/corvale/corvale-cli
0755 ./usr/sbin/corvale-service
0644 ./usr/lib/systemd/system/corvale.service
0644 ./usr/share/man/man1/corvale.1.gz
0644 ./usr/share/man/man8/corvale-service.8.gz
0644 ./usr/share/bash-completion/completions/corvale
0644 ./usr/share/zsh/vendor-completions/_corvale
0644 ./usr/share/fish/vendor_completions.d/corvale.fish
EOF
}

fail() {
  echo "package.sh: $*" >&2
  exit 1
}

check_package() {
  local deb=$1 listing field
  listing=$(dpkg-deb -c "$deb")
  while read -r mode path; do
    local perms
    perms=$(awk -v p="$path" '$6 == p { print $1 }' <<<"$listing")
    [ -n "$perms" ] || fail "$deb lacks $path"
    case "$mode:$perms" in
      0755:-rwxr-xr-x | 0644:-rw-r--r--) ;;
      *) fail "$path has mode $perms, not $mode" ;;
    esac
  done < <(expected_files)
  field=$(dpkg-deb -f "$deb" Depends)
  for dep in nftables iproute2 wireguard-tools openvpn libcurl4; do
    grep -Eq "(^|, )$dep( |,|$)" <<<"$field" || fail "Depends lacks $dep: $field"
  done
  grep -q 'wireguard-go' <<<"$(dpkg-deb -f "$deb" Recommends)" || fail "Recommends lacks wireguard-go"
  local control
  control=$(mktemp -d)
  dpkg-deb -e "$deb" "$control"
  for script in postinst prerm postrm; do
    [ -x "$control/$script" ] || { rm -rf "$control"; fail "$script is missing or not executable"; }
  done
  rm -rf "$control"
  echo "package.sh: $deb holds every expected file"
}

if [ "${1:-}" = "--check" ]; then
  [ $# -eq 2 ] || fail "usage: package.sh --check FILE.deb"
  check_package "$2"
  exit 0
fi

for tool in git cmake ninja cpack dpkg-deb dpkg-shlibdeps gzip; do
  command -v "$tool" >/dev/null || fail "$tool is missing (run scripts/install-deps.sh)"
done

out=${OUT:-$(mktemp -d "${TMPDIR:-/tmp}/corvale-package.XXXXXX")}
mkdir -p "$out"
out=$(realpath "$out")
work=$(mktemp -d "${TMPDIR:-/tmp}/corvale-package-build.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Only what is committed: a stray local file cannot end up in the package.
mkdir "$work/src"
git archive --format=tar HEAD | tar -x -C "$work/src"
# Progress goes to standard error: standard output is only the directory, for scripts.
cmake -S "$work/src" -B "$work/build" -G Ninja -DCORVALE_BUILD_TESTS=OFF -DCORVALE_BUILD_BENCH=OFF >&2
cmake --build "$work/build" -j "${JOBS:-2}" >&2
(cd "$work/build" && cpack -G DEB -B "$out" >&2)
rm -rf "$out/_CPack_Packages"

deb=$(find "$out" -maxdepth 1 -name 'corvale_*.deb' -newer "$work/src" | head -n 1)
[ -n "$deb" ] || fail "cpack made no package"
check_package "$deb" >&2
echo "$out"
