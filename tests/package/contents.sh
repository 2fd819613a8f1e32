#!/usr/bin/env bash
# The Debian package as its users meet it: built with cpack from this build, it holds both
# programs, their manual pages (which man renders) and the README and samples under
# /usr/share/doc/vantorel.
set -euo pipefail
: "${BUILD_DIR:?}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$BUILD_DIR" && cpack -G DEB -B "$work" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; fail "cpack"; }
deb=$(ls "$work"/*.deb)
dpkg-deb -c "$deb" | awk '{ print $6 }' >"$work/contents"
for path in ./usr/bin/vantorel ./usr/bin/vantorel-feed \
  ./usr/share/man/man1/vantorel.1.gz ./usr/share/man/man1/vantorel-feed.1.gz \
  ./usr/share/doc/vantorel/README.md ./usr/share/doc/vantorel/examples/demo.toml \
  ./usr/share/doc/vantorel/examples/alerts.jsonl ./usr/share/doc/vantorel/examples/ws_messages.jsonl; do
  grep -qxF "$path" "$work/contents" || fail "the package lacks $path"
done
! grep -q '^./usr/share/vantorel/' "$work/contents" || fail "files left under /usr/share/vantorel"

dpkg-deb -x "$deb" "$work/root"
render() { if command -v man >/dev/null; then MANWIDTH=100 man -l "$1" 2>/dev/null; else zcat "$1"; fi; }
page=$(render "$work/root/usr/share/man/man1/vantorel.1.gz")
grep -q -- '--rabbitmq-url' <<<"$page" || fail "the manual page of vantorel lacks its options"
grep -q 'Control-L' <<<"$page" || fail "the manual page of vantorel lacks its keys"
page=$(render "$work/root/usr/share/man/man1/vantorel-feed.1.gz")
grep -q -- '--timed' <<<"$page" || fail "the manual page of vantorel-feed lacks its modes' options"
echo "package: ok"
