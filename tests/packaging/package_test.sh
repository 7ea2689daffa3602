#!/usr/bin/env bash
# Builds the Debian packages and checks what they install.
#   package_test.sh build CPACK_CONFIG DIR   build the packages into DIR and unpack them
#   package_test.sh contents DIR             files, modes, conffiles, dependencies, scripts,
#                                            the stripped binary and its debug symbols
#   package_test.sh lintian DIR              lintian on both packages: no error, no warning
#   package_test.sh manual DIR               the manual page, checked by mandoc
#   package_test.sh unit DIR                 systemd-analyze verify on the unpacked unit
#   package_test.sh exposure DIR             systemd-analyze security: the unit's exposure
#                                            stays at or below its figure of 1.1
set -euo pipefail

fail() { echo "FAIL: $*" >&2; exit 1; }

build() {
  local config=$1 dir=$2
  rm -rf "$dir" && mkdir -p "$dir"
  cpack -G DEB --config "$config" -B "$dir" >"$dir/cpack.log" 2>&1 || { cat "$dir/cpack.log"; exit 1; }
  local debs=("$dir"/*.deb)
  [ ${#debs[@]} -eq 2 ] || fail "expected two .deb in $dir, got ${debs[*]}"
  ln -s "$(basename "$dir"/mirt-exporter_*.deb)" "$dir/package.deb"
  ln -s "$(basename "$dir"/mirt-exporter-dbg_*.deb)" "$dir/debug.deb"
  dpkg-deb -x "$dir/package.deb" "$dir/root"
  dpkg-deb -e "$dir/package.deb" "$dir/control"
  dpkg-deb -x "$dir/debug.deb" "$dir/debug-root"
}

# mode_of LISTING PATH: the mode column of PATH in `dpkg-deb -c` output.
mode_of() { awk -v p="./$2" '$NF == p { print $1 }' <<<"$1"; }

contents() {
  local dir=$1 listing unit binary flag config
  listing=$(dpkg-deb -c "$dir/package.deb")

  [ "$(mode_of "$listing" usr/bin/mirt-exporter)" = "-rwxr-xr-x" ] || fail "binary not in /usr/bin"
  [ -n "$(mode_of "$listing" lib/systemd/system/mirt-exporter.service)" ] || fail "no systemd unit"
  [ -n "$(mode_of "$listing" etc/mirt-exporter/config.yaml)" ] || fail "no default configuration"
  # The token lives here: never readable by others.
  [ "$(mode_of "$listing" etc/mirt-exporter/environment)" = "-rw-r-----" ] ||
    fail "environment file must be 0640"
  if awk '$2 != "root/root" { other = 1 } END { exit !other }' <<<"$listing"; then
    fail "files not owned by root"
  fi

  grep -qx /etc/mirt-exporter/config.yaml "$dir/control/conffiles" || fail "config.yaml not a conffile"
  grep -qx /etc/mirt-exporter/environment "$dir/control/conffiles" || fail "environment not a conffile"

  local depends
  depends=$(dpkg-deb -f "$dir/package.deb" Depends | tr ',' '\n' | awk '{ print $1 }')
  # Every library is loaded as Debian ships it, so that its security updates reach the
  # exporter; dpkg-shlibdeps names the packages.
  for dep in adduser libc6 libcurl4 zlib1g libstdc++6 libyaml-cpp0.7 libtomlplusplus3 \
    libboost-json1.81.0 libboost-url1.81.0 libdw1; do
    grep -qxF "$dep" <<<"$depends" || fail "Depends lacks $dep: $(echo $depends)"
  done

  # Stripped, with the names of its functions kept compressed for stack traces, and its
  # debug information in the debug package, by build ID.
  local bin="$dir/root/usr/bin/mirt-exporter" id sections
  sections=$(readelf -S -W "$bin")
  grep -q ' \.symtab ' <<<"$sections" && fail "binary not stripped"
  grep -q ' \.debug_' <<<"$sections" && fail "binary keeps debug sections"
  grep -q ' \.gnu_debugdata ' <<<"$sections" || fail "binary has no .gnu_debugdata"
  id=$(readelf -n "$bin" | sed -n 's/^ *Build ID: *//p')
  [ -n "$id" ] || fail "binary has no build ID"
  local debug="$dir/debug-root/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug"
  [ -f "$debug" ] || fail "debug package lacks $debug"
  # Read whole before matching: grep -q leaves early, and under pipefail the writer's
  # SIGPIPE would fail the check.
  sections=$(readelf -S -W "$debug" 2>/dev/null)
  grep -q ' \.debug_line ' <<<"$sections" || fail "$debug holds no line table"
  [ "$(dpkg-deb -f "$dir/debug.deb" Depends)" = "mirt-exporter (= $(dpkg-deb -f "$dir/package.deb" Version))" ] ||
    fail "debug package does not depend on this exact version"

  for doc in copyright changelog.gz; do
    [ -f "$dir/root/usr/share/doc/mirt-exporter/$doc" ] || fail "no $doc"
  done
  [ -f "$dir/root/usr/share/man/man1/mirt-exporter.1.gz" ] || fail "no manual page"

  for script in postinst prerm postrm; do
    [ -x "$dir/control/$script" ] || fail "$script missing or not executable"
    sh -n "$dir/control/$script" || fail "$script does not parse"
  done

  # The unit must start what the package installs, with the packaged configuration.
  unit="$dir/root/lib/systemd/system/mirt-exporter.service"
  read -r binary flag config < <(sed -n 's/^ExecStart=//p' "$unit")
  [ -x "$dir/root$binary" ] || fail "ExecStart runs $binary, which the package does not install"
  [ "$flag" = "-c" ] || fail "ExecStart does not pass -c"
  grep -qx "$config" "$dir/control/conffiles" || fail "ExecStart reads $config, not a conffile"
  grep -qx 'User=mirt-exporter' "$unit" || fail "unit does not run as mirt-exporter"
  grep -qxF 'ExecReload=/bin/kill -HUP $MAINPID' "$unit" || fail "unit does not reload on SIGHUP"
  grep -qx 'EnvironmentFile=-/etc/mirt-exporter/environment' "$unit" || fail "unit reads no environment file"
  grep -qx 'LoadCredential=api-token:/etc/mirt-exporter/api-token' "$unit" || fail "unit passes no token credential"
  grep -qx 'Environment=MIRT_E_API__TOKEN_FILE=%d/api-token' "$unit" || fail "unit does not read the credential"
  grep -Eq '^ *adduser .*--system' "$dir/control/postinst" || fail "postinst creates no system user"

  # Without capabilities the service cannot bind a privileged port; the token stays out
  # of the world-readable file.
  grep -qx 'CapabilityBoundingSet=' "$unit" || fail "unit keeps capabilities"
  "${PYTHON3:-python3}" - "$dir/root$config" <<'PY'
import sys, yaml
cfg = yaml.safe_load(open(sys.argv[1]))
port = int(cfg["listen"].rsplit(":", 1)[1])
assert 1024 < port < 65536 and port != 9100, f"listen port {port}"
assert "token" not in {k.lower() for k in cfg.get("api", {})}, "token in config.yaml"
PY
}

lintian_check() {
  local dir=$1 out
  command -v lintian >/dev/null || { echo "SKIP: lintian is not installed"; exit 77; }
  out=$(lintian --fail-on error,warning --no-tag-display-limit "$dir/package.deb" \
    "$dir/debug.deb" 2>&1) || fail "lintian: $out"
  # Its note about running as root is no tag; anything else is.
  if grep -E '^[EWIPXO]: ' <<<"$out"; then fail "lintian reports tags"; fi
  # The override of the environment file's mode is in use, and nothing else is overridden.
  out=$(lintian --show-overrides "$dir/package.deb" 2>&1) || true
  grep -q '^O: mirt-exporter: non-standard-file-perm 0640 != 0644 \[etc/mirt-exporter/environment\]' \
    <<<"$out" || fail "lintian override of the environment file not used: $out"
}

manual() {
  local dir=$1 page text out
  page="$dir/root/usr/share/man/man1/mirt-exporter.1.gz"
  command -v mandoc >/dev/null || { echo "SKIP: mandoc is not installed"; exit 77; }
  text=$(zcat "$page")
  out=$(mandoc -Tlint -W warning <<<"$text" 2>&1) || fail "mandoc -Tlint: $out"
  [ -z "$out" ] || fail "mandoc -Tlint warns: $out"
  # The sections a reader looks for.
  for section in SYNOPSIS OPTIONS ENVIRONMENT FILES "EXIT STATUS" SIGNALS; do
    grep -qx "\.SH \"\?$section\"\?" <<<"$text" || fail "manual page lacks $section"
  done
}

unit() {
  local dir=$1
  command -v systemd-analyze >/dev/null || { echo "SKIP: no systemd-analyze"; exit 77; }
  # Probe with a trivial unit: in some containers verify cannot run at all.
  local probe="$dir/probe"
  mkdir -p "$probe/lib/systemd/system"
  printf '[Service]\nExecStart=/bin/true\n' >"$probe/lib/systemd/system/probe.service"
  mkdir -p "$probe/bin" && cp /bin/true "$probe/bin/true"
  if ! systemd-analyze verify --man=no --recursive-errors=no --root="$probe" \
    /lib/systemd/system/probe.service >/dev/null 2>&1; then
    echo "SKIP: systemd-analyze verify does not work here"
    exit 77
  fi
  # Unknown keys and bad values are only warnings for systemd; verify turns them into
  # a failure, and so does an ExecStart binary missing from the package. ExecReload's
  # /bin/kill comes from the system (procps), so the tree verified is the package's with it.
  local out root="$dir/unit-root"
  rm -rf "$root" && cp -al "$dir/root" "$root"
  mkdir -p "$root/bin" && cp /bin/kill "$root/bin/kill"
  out=$(systemd-analyze verify --man=no --recursive-errors=no --root="$root" \
    /lib/systemd/system/mirt-exporter.service 2>&1) || fail "systemd-analyze verify: $out"
  [ -z "$out" ] || fail "systemd-analyze verify warns: $out"
}

exposure() {
  local dir=$1 out
  command -v systemd-analyze >/dev/null || { echo "SKIP: no systemd-analyze"; exit 77; }
  # The threshold is in tenths: 11 is an exposure of 1.1. A unit that rates worse fails,
  # with the table of what it lacks.
  out=$(systemd-analyze security --offline=yes --threshold=11 --no-pager --root="$dir/root" \
    /lib/systemd/system/mirt-exporter.service 2>&1) ||
    fail "the unit's exposure rose above 1.1: $(grep -E '✗|Overall' <<<"$out")"
}

mode=$1
shift
case $mode in
  lintian) lintian_check "$@" ;;
  *) "$mode" "$@" ;;
esac
