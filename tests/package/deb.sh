#!/usr/bin/env bash
# The Debian package as its users meet it. Built with cpack from this build, for the release
# this machine runs: named and versioned for it (vantorel_0.1.0-1~deb12_amd64.deb on Debian 12,
# ~deb13 on Debian 13) and depending on its library packages; it holds both programs, their
# manual pages (which man renders), and the README, the pages it links to and the samples under
# /usr/share/doc/vantorel.
# Then it is installed with apt on this machine as it is, in a throwaway layer over its root
# (an overlay in a mount namespace of the test's own, which vanishes with it), where
# `vantorel --version`, `vantorel-feed --help` and `man vantorel` run: the machine itself is
# left as it was, and a vantorel installed there is neither used nor touched.
set -euo pipefail
: "${BUILD_DIR:?}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$BUILD_DIR" && cpack -G DEB -B "$work" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; fail "cpack"; }
deb=$(ls "$work"/*.deb)

# The release's name, and dependencies on its library packages (that apt finds them all is
# seen when it installs the package below).
. /etc/os-release
version=$(dpkg-deb -f "$deb" Version)
[[ "$(basename "$deb")" == "vantorel_${version}_$(dpkg --print-architecture).deb" ]] ||
  fail "the file name $(basename "$deb") does not carry the version $version"
if [[ "$ID" == debian ]]; then
  [[ "$version" == *"~deb$VERSION_ID" ]] || fail "version $version is not marked for Debian $VERSION_ID"
fi
depends=$(dpkg-deb -f "$deb" Depends)
for lib in librabbitmq libboost-url libspdlog libfmt ca-certificates; do
  grep -q "$lib" <<<"$depends" || fail "the package does not depend on $lib: $depends"
done
dpkg-deb -c "$deb" | awk '{ print $6 }' >"$work/contents"
for path in ./usr/bin/vantorel ./usr/bin/vantorel-feed \
  ./usr/share/man/man1/vantorel.1.gz ./usr/share/man/man1/vantorel-feed.1.gz \
  ./usr/share/doc/vantorel/README.md ./usr/share/doc/vantorel/docs/configuration.md \
  ./usr/share/doc/vantorel/docs/screens/dark.png ./usr/share/doc/vantorel/tools/README.md \
  ./usr/share/doc/vantorel/examples/demo.toml \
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

# Installed and run in the throwaway layer. Needs root, as installing does.
[[ $(id -u) -eq 0 ]] || { echo "package: contents ok; installing needs root: skipped"; exit 77; }
before=$(dpkg-query -W -f='${Version}' vantorel 2>/dev/null || true)
mkdir "$work/layer"
# shellcheck disable=SC2016 # expanded by the inner shells
unshare --mount --propagation private -- sh -c '
  layer=$1 deb=$2
  mount -t tmpfs tmpfs "$layer" &&
    mkdir "$layer/upper" "$layer/work" "$layer/root" &&
    mount -t overlay overlay -o "lowerdir=/,upperdir=$layer/upper,workdir=$layer/work" "$layer/root" &&
    mount -t proc proc "$layer/root/proc" &&
    mount --rbind /dev "$layer/root/dev" &&
    cp "$deb" "$layer/root/tmp/" &&
    exec chroot "$layer/root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 \
      DEBIAN_FRONTEND=noninteractive sh -c "
        apt-get install -y -q /tmp/$(basename "$deb") >/tmp/install.log 2>&1 || { cat /tmp/install.log; exit 1; }
        echo \"== vantorel --version\"; vantorel --version
        echo \"== vantorel-feed --help\"; vantorel-feed --help
        echo \"== man vantorel\"; MANPAGER=cat MANWIDTH=100 man vantorel"' \
  sh "$work/layer" "$work/$(basename "$deb")" >"$work/installed.out" 2>&1 ||
  { cat "$work/installed.out" >&2; fail "the package did not install and run in a layer over this machine (the layer needs a private mount namespace: / must be a mount point)"; }
out=$(cat "$work/installed.out")
grep -qx "vantorel ${version%%-*}" <<<"$out" || { echo "$out" >&2; fail "vantorel --version did not print its version"; }
grep -q '^  ws  *Serve WebSocket' <<<"$out" || { echo "$out" >&2; fail "vantorel-feed --help did not list its modes"; }
grep -q -- '--rabbitmq-url' <<<"$(sed -n '/^== man vantorel/,$p' <<<"$out")" ||
  { echo "$out" >&2; fail "man vantorel did not show the page"; }
[[ "$(dpkg-query -W -f='${Version}' vantorel 2>/dev/null || true)" == "$before" ]] ||
  fail "the machine's own vantorel package changed"
echo "package: $(basename "$deb") installed and ran on Debian $VERSION_ID"
