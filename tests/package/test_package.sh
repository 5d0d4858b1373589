#!/usr/bin/env bash
# The Debian package as a user meets it: scripts/package builds it; its
# contents, desktop entries, units and lintian's verdict are checked; then apt
# installs it into a fresh Debian 12 root, where the installed compile server
# and agent start with their defaults, a page gets the port list and a sketch
# compiles. The last part needs root and debootstrap (CI has both).
#   test_package.sh SOURCE_DIR WORK_DIR PAGEPROBE
set -uo pipefail
source_dir=$1
work_dir=$2
probe=$3

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
started=$SECONDS
stage() { echo "== $* ($((SECONDS - started)) s)"; }

stage "building the package"
export BOARDLINK_PACKAGE_BUILD_DIR=$work_dir/package-build BOARDLINK_JOBS=${BOARDLINK_JOBS:-4}
deb=$(bash "$source_dir/scripts/package" 2>"$work_dir/package.log" | tail -n 1)
if [ ! -f "$deb" ]; then
    tail -n 40 "$work_dir/package.log"
    echo "FAIL: scripts/package printed no package (\"$deb\")"
    exit 1
fi
echo "package: $(basename "$deb")"

stage "contents"
dpkg-deb -c "$deb" | awk '{ print $1, $6, $7, $8 }' | sed 's|^\([^ ]*\) \./|\1 /|'
contents=$(dpkg-deb -c "$deb" | awk '{ print $6 }' | sed 's|^\./|/|')
for path in /usr/bin/boardlink-agent /usr/bin/compile-server \
    /usr/share/applications/boardlink-agent.desktop /etc/xdg/autostart/boardlink-agent.desktop \
    /etc/xdg/autostart/boardlink-compile-server.desktop \
    /usr/share/icons/hicolor/scalable/apps/boardlink.svg /usr/share/icons/hicolor/48x48/apps/boardlink.png \
    /usr/lib/systemd/user/boardlink-agent.service /usr/lib/systemd/user/boardlink-compile-server.service \
    /usr/lib/systemd/system/boardlink-compile-server@.service \
    /usr/share/doc/boardlink/examples/boardlink-compile-lab.haproxy.cfg \
    /usr/lib/udev/rules.d/70-boardlink.rules \
    /usr/lib/boardlink/arduino/hardware/tools/avr/bin/avrdude \
    /usr/lib/boardlink/arduino/hardware/tools/avr/etc/avrdude.conf \
    /usr/share/doc/boardlink/copyright /usr/share/doc/boardlink/changelog.gz \
    /usr/share/man/man1/boardlink-agent.1.gz /usr/share/man/man1/compile-server.1.gz; do
    grep -qxF "$path" <<<"$contents" || fail "the package lacks $path"
done
# The system-wide list of allowed pages is the administrator's to write.
if grep -q '^/etc/xdg/boardlink' <<<"$contents"; then
    fail "the package installs the administrator's $(grep '^/etc/xdg/boardlink' <<<"$contents" | head -n 1)"
fi
version=$(sed -nE 's/^project\(boardlink VERSION ([0-9.]+).*/\1/p' "$source_dir/CMakeLists.txt")
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "version $(dpkg-deb -f "$deb" Version), project says $version"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for dep in avrdude arduino-builder arduino-core-avr libqt5core5a libqt5serialport5 libqt5websockets5 libcpp-httplib; do
    grep -q "\b$dep" <<<"$depends" || fail "Depends lacks $dep"
done

tree=$(mktemp -d)
root=
cleanup() {
    if [ -n "$root" ]; then
        local m p
        # Whatever still runs inside the root (a program the run left behind)
        # ends before its mounts go.
        for p in /proc/[0-9]*; do
            [ "$(readlink "$p/root" 2>/dev/null)" = "$root" ] && kill -KILL "${p#/proc/}" 2>/dev/null
        done
        for m in sys dev/pts dev proc; do
            mountpoint -q "$root/$m" && umount -l "$root/$m"
        done
        rm -rf --one-file-system "$root"
    fi
    rm -rf "$tree"
}
trap cleanup EXIT
dpkg-deb -x "$deb" "$tree"

# Links resolve inside the tree once the target's package is there; here only
# their text can be checked.
[ "$(readlink "$tree/usr/lib/boardlink/arduino/hardware/tools/avr/bin/avrdude")" = ../../../../../../../bin/avrdude ] \
    || fail "avrdude link: $(readlink "$tree/usr/lib/boardlink/arduino/hardware/tools/avr/bin/avrdude")"
[ "$(realpath -m "/usr/lib/boardlink/arduino/hardware/tools/avr/bin/../../../../../../../bin/avrdude")" = /usr/bin/avrdude ] \
    || fail "the avrdude link does not lead to /usr/bin/avrdude"
grep -qx 'Exec=boardlink-agent --tray' "$tree/etc/xdg/autostart/boardlink-agent.desktop" \
    || fail "the autostart entry does not start the agent in the tray"
grep -qx 'Exec=compile-server' "$tree/etc/xdg/autostart/boardlink-compile-server.desktop" \
    || fail "the compile server's autostart entry does not start it"
[ "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | sort)" = "$(printf '%s\n' \
    /etc/xdg/autostart/boardlink-agent.desktop /etc/xdg/autostart/boardlink-compile-server.desktop)" ] \
    || fail "the autostart entries are not both conffiles"
# The rule's list of boards is held to the agent's table by tests/ports.
cmp -s "$source_dir/packaging/70-boardlink.rules" "$tree/usr/lib/udev/rules.d/70-boardlink.rules" \
    || fail "the packaged udev rule is not packaging/70-boardlink.rules"

stage "desktop entries and units"
if command -v desktop-file-validate >/dev/null; then
    for f in "$tree/usr/share/applications/boardlink-agent.desktop" "$tree"/etc/xdg/autostart/*.desktop; do
        out=$(desktop-file-validate "$f" 2>&1) || fail "desktop-file-validate ${f#"$tree"}: $out"
        [ -n "$out" ] && echo "desktop-file-validate ${f#"$tree"}: $out"
    done
    echo "desktop-file-validate: done"
else
    echo "desktop-file-validate not installed; not run"
fi
if command -v systemd-analyze >/dev/null; then
    # The units name the installed programs: verify them against the
    # unpacked tree, where those programs are.
    units=()
    for u in boardlink-agent.service boardlink-compile-server.service; do
        sed "s|=/usr/bin/|=$tree/usr/bin/|" "$tree/usr/lib/systemd/user/$u" >"$tree/$u"
        units+=("$tree/$u")
    done
    # A user manager's view needs a runtime folder of its own.
    mkdir -m 700 "$tree/runtime"
    if ! out=$(XDG_RUNTIME_DIR=$tree/runtime systemd-analyze verify --user "${units[@]}" 2>&1) \
        || [ -n "$out" ]; then
        fail "systemd-analyze verify: $out"
    fi
    # The lab's template, as the instance for port 8881.
    sed "s|=/usr/bin/|=$tree/usr/bin/|" "$tree/usr/lib/systemd/system/boardlink-compile-server@.service" \
        >"$tree/boardlink-compile-server@8881.service"
    if ! out=$(systemd-analyze verify "$tree/boardlink-compile-server@8881.service" 2>&1) \
        || [ -n "$out" ]; then
        fail "systemd-analyze verify boardlink-compile-server@8881.service: $out"
    fi
    echo "systemd-analyze verify: done"
else
    echo "systemd-analyze not installed; not run"
fi

stage "lintian"
if command -v lintian >/dev/null; then
    lint=$(lintian --tag-display-limit 0 "$deb" 2>/dev/null)
    echo "${lint:-lintian: no tags}"
    grep -q '^E: ' <<<"$lint" && fail "lintian reports errors"
    grep -q '^W: ' <<<"$lint" && fail "lintian reports warnings"
else
    echo "lintian not installed; not run"
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures failures before installing"
    exit 1
fi

stage "installing into a fresh Debian 12 root"
if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: installing the package needs root (debootstrap, chroot); the checks above passed"
    exit 0
fi
if ! command -v debootstrap >/dev/null || ! command -v unshare >/dev/null || ! command -v ip >/dev/null; then
    echo "SKIP: debootstrap, unshare or ip missing; the checks above passed"
    exit 0
fi
# The mirror this machine's apt uses, read at test time.
mirror=$(awk '/^URIs:/ { print $2; exit }' /etc/apt/sources.list.d/*.sources 2>/dev/null)
[ -n "$mirror" ] || mirror=$(awk '$1 == "deb" && $2 !~ /^\[/ { print $2; exit }' /etc/apt/sources.list 2>/dev/null)
if [ -z "$mirror" ]; then
    echo "SKIP: no Debian mirror in this machine's apt sources; the checks above passed"
    exit 0
fi
root=$(mktemp -d "$work_dir/root.XXXXXX")
if ! debootstrap --variant=minbase bookworm "$root" "$mirror" >"$work_dir/debootstrap.log" 2>&1; then
    tail -n 30 "$work_dir/debootstrap.log"
    echo "FAIL: debootstrap"
    exit 1
fi
stage "debootstrap done"
cp -L /etc/resolv.conf "$root/etc/resolv.conf"
rm -f "$root/etc/apt/sources.list"
cp -a /etc/apt/sources.list.d/. "$root/etc/apt/sources.list.d/" 2>/dev/null
[ -f /etc/apt/sources.list ] && cp /etc/apt/sources.list "$root/etc/apt/"
cp -a /etc/apt/apt.conf.d/. "$root/etc/apt/apt.conf.d/" 2>/dev/null
mount -t proc proc "$root/proc"
mount --bind /dev "$root/dev"
mount --bind /dev/pts "$root/dev/pts"
mount -t sysfs sysfs "$root/sys"
cp "$deb" "$root/tmp/boardlink.deb"
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"; }
if ! in_root apt-get update >"$work_dir/apt.log" 2>&1 \
    || ! in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
        -o Dpkg::Progress-Fancy=0 /tmp/boardlink.deb >>"$work_dir/apt.log" 2>&1; then
    tail -n 40 "$work_dir/apt.log"
    echo "FAIL: apt could not install the package"
    exit 1
fi
stage "installed"
in_root dpkg -s boardlink | grep -E '^(Status|Version):'
in_root test -x /usr/lib/boardlink/arduino/hardware/tools/avr/bin/avrdude \
    || fail "the installed Arduino root does not lead to an avrdude"
in_root test -f /usr/lib/boardlink/arduino/hardware/tools/avr/etc/avrdude.conf \
    || fail "the installed Arduino root does not lead to avrdude.conf"

# Both programs with their defaults, in a network namespace of their own so
# their fixed ports meet nothing else on this machine; the page and the
# compile request come from this machine's side of the same namespace.
cat >"$root/tmp/run.sh" <<'INNER'
set -u
root=$1 probe=$2 out=$3 sketch=$4
ip link set lo up
# Run in the background: exec, so that $! is the program itself.
in_root() { exec chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"; }
in_root compile-server >"$out/compile-server.log" 2>&1 &
cs=$!
in_root env XDG_RUNTIME_DIR=/tmp/runtime sh -c 'mkdir -p -m 700 /tmp/runtime && cd /tmp && exec boardlink-agent --headless' \
    >"$out/agent.out" 2>"$out/agent.err" &
agent=$!
wait_line() {
    for _ in $(seq 600); do grep -qF -- "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
    return 1
}
status=0
wait_line "$out/compile-server.log" "compile-server listening on 127.0.0.1:8888" \
    || { echo "FAIL: compile server not ready"; status=1; }
for line in "event channel listening on ws://127.0.0.1:1235 and ws://[::1]:1235" \
    "passthrough channel listening on ws://127.0.0.1:1234 and ws://[::1]:1234"; do
    wait_line "$out/agent.out" "$line" || { echo "FAIL: agent did not print: $line"; status=1; }
done
echo "agent: $(grep -c listening "$out/agent.out") readiness lines"
cat "$out/agent.out"
if list=$("$probe" ws://127.0.0.1:1235 30); then
    echo "page got: $list"
    grep -q '"refreshComList"' <<<"$list" || { echo "FAIL: the first message is not the port list"; status=1; }
else
    echo "FAIL: no port list from the installed agent"; status=1
fi
python3 - "$sketch" <<'PY' || status=1
import sys, urllib.parse, urllib.request
body = urllib.parse.urlencode({"boardname": "arduinouno", "userid": "package-test",
                               "inocontent": open(sys.argv[1]).read()}).encode()
try:
    with urllib.request.urlopen("http://127.0.0.1:8888/compiler", body, timeout=300) as reply:
        image = reply.read().decode()
except Exception as e:
    print("FAIL: compile request:", e, getattr(e, "read", lambda: b"")().decode()[:2000])
    sys.exit(1)
lines = image.strip().splitlines()
if not lines or lines[-1] != ":00000001FF" or not all(l.startswith(":") for l in lines):
    print("FAIL: the compile server's answer is not an Intel HEX image:", image[:200])
    sys.exit(1)
print("sketch compiled: %d HEX records" % len(lines))
PY
kill -TERM "$agent" "$cs" 2>/dev/null
wait "$agent" "$cs" 2>/dev/null
exit $status
INNER
cat >"$work_dir/sketch.ino" <<'INO'
void setup() { pinMode(13, OUTPUT); }
void loop() { digitalWrite(13, HIGH); delay(500); digitalWrite(13, LOW); delay(500); }
INO
stage "running the installed programs"
if ! unshare --net bash "$root/tmp/run.sh" "$root" "$probe" "$work_dir" "$work_dir/sketch.ino"; then
    fail "the installed programs"
    echo "-- agent's standard error:"; tail -n 30 "$work_dir/agent.err"
    echo "-- compile server:"; tail -n 30 "$work_dir/compile-server.log"
fi
stage "done"
[ "$failures" -eq 0 ]
