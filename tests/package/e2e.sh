#!/usr/bin/env bash
# The installed package, end to end, on an overlay of "/" in private mount, network and pid
# namespaces: dpkg installs the .deb there, and real IPv4 and IPv6 packets from a peer namespace
# on a veth pair meet the rules. The host's own files, kernel tables and network are never
# touched: every change lands in the overlay's tmpfs or in the private network namespace, and
# both vanish with the namespaces.
# usage: e2e.sh TEST_SOURCE_DIR   (the package build folder: KEEPWALL_PACKAGE_BUILD)
set -euo pipefail
here=$1

skip() {
    echo "e2e: skipped: $*"
    exit 77
}

if [[ ${1:-} != --inside ]]; then
    [[ $(id -u) == 0 ]] || skip "needs root (dpkg, namespaces, overlayfs, nftables)"
    build=${KEEPWALL_PACKAGE_BUILD:-}
    [[ -n $build && -f $build/CPackConfig.cmake ]] ||
        skip "no package build: set KEEPWALL_PACKAGE_BUILD to the README's build-package folder (scripts/test.sh does)"
    for tool in unshare dpkg cpack python3 ip nft useradd chpasswd sqlite3; do
        command -v "$tool" >/dev/null || skip "$tool is missing"
    done
    work=$(mktemp -d /tmp/kw-e2e.XXXXXX)
    trap 'rm -rf "$work"' EXIT
    cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 ||
        { cat "$work/cpack.log"; echo "e2e: cpack failed"; exit 1; }
    deb=$(ls "$work"/out/*.deb)
    hostnet=$(stat -L -c %i /proc/self/ns/net)
    status=0
    unshare --mount --net --pid --fork --mount-proc --propagation private \
        bash "$0" --inside "$here" "$work" "$deb" "$hostnet" || status=$?
    exit $status
fi

# ---- inside the private namespaces ----
here=$2
work=$3
deb=$4
hostnet=$5
[[ $(stat -L -c %i /proc/self/ns/net) != "$hostnet" ]] || { echo "e2e: still in the host's network namespace"; exit 1; }

failures=0
check() { # check "what" command...: the command must succeed
    local what=$1
    shift
    if "$@" >>"$work/log" 2>&1; then
        echo "ok: $what"
    else
        echo "FAILED: $what (status $?)"
        failures=$((failures + 1))
    fi
}
refuse() { # refuse "what" command...: the command must fail
    local what=$1
    shift
    if "$@" >>"$work/log" 2>&1; then
        echo "FAILED: $what (it succeeded)"
        failures=$((failures + 1))
    else
        echo "ok: $what"
    fi
}

# The overlay: "/" below, changes on a tmpfs; the kernel's file systems mounted afresh.
mkdir -p "$work/t"
mount -t tmpfs tmpfs "$work/t"
mkdir -p "$work/t/upper" "$work/t/work" "$work/t/root"
root=$work/t/root
mount -t overlay overlay -o "lowerdir=/,upperdir=$work/t/upper,workdir=$work/t/work" "$root"
mount -t proc proc "$root/proc"
mount -t sysfs sysfs "$root/sys" 2>/dev/null || mount --rbind /sys "$root/sys"
mount --rbind /dev "$root/dev"
mount -t tmpfs -o mode=0755 tmpfs "$root/run"
mount -t tmpfs tmpfs "$root/tmp"
cp "$deb" "$root/tmp/keepwall.deb"
cp "$here/starter.py" "$here/probe.py" "$root/tmp/"
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root "$@"; }

# The overlay's "/" must not be the build's: anything Keepwall left on the host would mislead.
in_root rm -rf /var/lib/keepwall /etc/keepwall /var/log/keepwall /run/keepwall
check "dpkg installs the package" in_root dpkg -i /tmp/keepwall.deb
check "wallctl is on root's PATH" in_root sh -c 'command -v wallctl | grep -qx /usr/sbin/wallctl'
for command in ipfw natd sysctl ifconfig route ps ipfwloggerd periodic; do
    check "$command is Keepwall's own under /usr/libexec/keepwall" in_root test -x /usr/libexec/keepwall/$command
done
refuse "nothing is installed into /sbin" in_root test -e /sbin/ipfw
check "the run-time folders exist" in_root test -d /run/keepwall/notifications

# Accounts: an administrator (group sudo) and an ordinary user, with real passwords.
in_root useradd -m -G sudo kwadmin
in_root useradd -m kwuser
printf 'kwadmin:admin-secret\nkwuser:user-secret\n' | in_root chpasswd

# The peer: a namespace of its own on a veth pair, IPv4 and IPv6.
ip link set lo up
unshare --net sleep 600 &
peer=$!
sleep 0.2
ip link add kw0 type veth peer name kw1
ip link set kw1 netns "$peer"
ip addr add 10.77.0.1/24 dev kw0
ip -6 addr add fd77::1/64 dev kw0 nodad
ip link set kw0 up
at_peer() { nsenter --net="/proc/$peer/ns/net" "$@"; }
at_peer ip link set lo up
at_peer ip addr add 10.77.0.2/24 dev kw1
at_peer ip -6 addr add fd77::2/64 dev kw1 nodad
at_peer ip link set kw1 up
python3 "$root/tmp/probe.py" listen 7000 7001 &
listener=$!
sleep 0.5
reach() { at_peer python3 "$root/tmp/probe.py" connect "$@"; }
cleanup_inside() {
    kill "$listener" "$peer" 2>/dev/null || true
    in_root /usr/libexec/keepwall/ipfw -q -f flush 2>/dev/null || true
}
trap cleanup_inside EXIT
check "before: the peer reaches port 7001 (IPv4)" reach 10.77.0.1 7001

setting() { # setting FILE RULES: an expert setting with logging on
    cat >"$root$1" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>CURRENT_SETTING</key><string>E</string>
<key>ENABLE_LOGGING</key><integer>1</integer>
<key>STORED_SETTINGS</key><dict><key>E</key><dict>
<key>SETTING_NAME</key><string>End to end</string>
<key>CONFIG_MODE</key><string>2</string>
<key>EXPERT_CONFIG_TEXT</key><string>$2</string>
<key>NATD_EXPERT_TEXT</key><string>interface kw0
</string>
<key>NAT_CONFIG</key><dict><key>NATD_INTERFACENAME</key><string>kw0</string><key>NATD_STARTUP</key><integer>1</integer></dict>
<key>INTERFACE_LIST</key><array/>
</dict></dict></dict></plist>
PLIST
}
setting /tmp/good.plist "add 1000 deny log tcp from any to me 7001
add 1100 allow ip from any to any"
setting /tmp/bad.plist "add 1000 allow ip from any to any
add 1050 frobnicate the packets"

# As root at a shell.
check "wallctl store FILE" in_root wallctl store /tmp/good.plist
check "wallctl activate" in_root wallctl activate
check "the setting is stored in /var/lib/keepwall" in_root test -s /var/lib/keepwall/com.wallworks.keepwall.plist
check "the rule file is in /etc/keepwall" in_root test -s /etc/keepwall/firewall.conf
refuse "a denied port is closed (IPv4)" reach 10.77.0.1 7001
check "an allowed port is open (IPv4)" reach 10.77.0.1 7000
# [needs the IPv6 backend] rules without IPv4 addresses cover IPv6 too.
refuse "a denied port is closed (IPv6)" reach fd77::1 7001
check "an allowed port is open (IPv6)" reach fd77::1 7000
in_root /usr/libexec/keepwall/ipfw list >"$work/rules.before"

# A bad setting changes nothing in the kernel.
check "store the bad setting" in_root wallctl store /tmp/bad.plist
refuse "activating the bad setting fails" in_root wallctl activate
in_root /usr/libexec/keepwall/ipfw list >"$work/rules.after"
check "the old rules are kept" diff "$work/rules.before" "$work/rules.after"
refuse "the denied port stays closed" reach 10.77.0.1 7001
check "store the good setting again" in_root wallctl store - <"$root/tmp/good.plist"

# Bad input for store.
printf 'not a property list' >"$root/tmp/junk"
refuse "store refuses a file that is no property list" in_root wallctl store /tmp/junk
refuse "store refuses a missing file" in_root wallctl store /tmp/none.plist

# Logging: the logger on the kernel's log group, a denied packet in the archive.
check "enable-log" in_root wallctl enable-log
check "the logger runs" in_root sh -c 'kill -0 "$(cat /run/keepwall/ipfwlogger.pid)"'
refuse "a denied packet (logged)" reach 10.77.0.1 7001
sleep 1
check "the firewall log is in /var/log/keepwall" in_root grep -q ' 7001\| 10.77.0.1:7001' /var/log/keepwall/ipfw.log
check "showlog" in_root wallctl showlog
check "the denied packet reached the archive" in_root sh -c \
    "sqlite3 /var/lib/keepwall/logArchive.db 'select count(*) from log_archive where dst_port = 7001' | grep -qv '^0$'"
check "Rotate Log (periodic daily)" in_root /usr/libexec/keepwall/periodic daily
check "the log was rotated" in_root test -e /var/log/keepwall/ipfw.log.0
check "disable-log" in_root wallctl disable-log
refuse "the logger has stopped" in_root sh -c 'kill -0 "$(cat /run/keepwall/ipfwlogger.pid 2>/dev/null)" 2>/dev/null'
in_root rm -f /var/log/keepwall/ipfw.log
refuse "showlog fails when the log cannot be read" in_root wallctl showlog
check "enable-log again" in_root wallctl enable-log

# IP sharing on "/": natd's translation, forwarding on while it runs and as it was after.
forwarding() { cat /proc/sys/net/ipv4/ip_forward; }
echo 0 >/proc/sys/net/ipv4/ip_forward
check "sharing-start" in_root sh -c 'wallctl sharing-start | grep -qx RUNNING'
check "forwarding is on while sharing" test "$(forwarding)" = 1
check "natd's translation is in the kernel" nft list table ip keepwall-nat
check "sharing-status" in_root sh -c 'wallctl sharing-status | grep -qx RUNNING'
check "sharing-stop" in_root wallctl sharing-stop
check "forwarding is as it was before sharing" test "$(forwarding)" = 0
refuse "natd's translation is gone" nft list table ip keepwall-nat

# The boot unit: its ExecStart, twice, loads the rules once.
check "wallctl install" in_root wallctl install
unit=$(in_root cat /usr/lib/systemd/system/keepwall-firewall.service 2>/dev/null ||
    in_root cat /lib/systemd/system/keepwall-firewall.service)
grep -qx "Before=network-pre.target shutdown.target" <<<"$unit" && grep -qx "Wants=network-pre.target" <<<"$unit" &&
    echo "ok: the unit comes before the network" ||
    { echo "FAILED: the unit's ordering"; failures=$((failures + 1)); }
exec_start=$(sed -n 's/^ExecStart=//p' <<<"$unit")
check "the boot script is where the unit runs it" in_root test -x "$exec_start"
in_root /usr/libexec/keepwall/ipfw -q -f flush
check "the unit's ExecStart (first run)" in_root "$exec_start"
in_root /usr/libexec/keepwall/ipfw list >"$work/rules.boot1"
check "the unit's ExecStart (second run)" in_root "$exec_start"
in_root /usr/libexec/keepwall/ipfw list >"$work/rules.boot2"
# [needs the atomic load] the rule file replaces the table, never appends.
check "running it twice loads the rules once" diff "$work/rules.boot1" "$work/rules.boot2"
refuse "after boot the denied port is closed" reach 10.77.0.1 7001
check "after boot IP sharing runs as stored" in_root sh -c 'wallctl sharing-status | grep -qx RUNNING'
check "sharing-stop after boot" in_root wallctl sharing-stop

# The same through the setuid starter, as the application sends them.
starter=/usr/libexec/keepwall/kw-authexec
tool=/usr/libexec/keepwall/wallctl
ipfw=/usr/libexec/keepwall/ipfw
as_admin() { in_root python3 /tmp/starter.py "$starter" kwadmin admin-secret "$@"; }
check "the starter is setuid root" in_root test -u "$starter"
in_root cp /tmp/good.plist /tmp/shared.plist
in_root chmod 0644 /tmp/shared.plist
for line in "activate" "install" "showlog" "enable-log" "disable-log" "try 30" "confirm" "try 30" "revert" \
    "sharing-stop" "uninstall" "install"; do
    # shellcheck disable=SC2086
    check "through the starter: wallctl $line" as_admin "$tool" $line
done
for line in "-at list" "list" "-q zero" "-q zero 1000"; do
    # shellcheck disable=SC2086
    check "through the starter: ipfw $line" as_admin "$ipfw" $line
done
check "through the starter: periodic daily" as_admin /usr/libexec/keepwall/periodic daily
check "an ordinary user reads the logging switch" in_root setpriv --reuid=kwuser --regid=kwuser --clear-groups \
    /usr/libexec/keepwall/sysctl net.inet.ip.fw.verbose
refuse "the starter refuses an unknown word" as_admin "$tool" frobnicate
refuse "the starter refuses extra arguments" as_admin "$tool" activate now
# The words for an administrator at a shell are not the application's: the starter refuses them.
for line in "clear" "select 0" "list" "diff"; do
    # shellcheck disable=SC2086
    refuse "the starter refuses wallctl $line" as_admin "$tool" $line
done
refuse "the starter refuses a file for store" as_admin "$tool" store /etc/shadow
refuse "the starter refuses the distribution's paths" as_admin /usr/sbin/sysctl -a
refuse "the starter refuses a non-administrator" in_root python3 /tmp/starter.py "$starter" kwuser user-secret "$tool" list
refuse "the starter refuses a wrong password" in_root python3 /tmp/starter.py "$starter" kwadmin wrong "$tool" list
check "through the starter: ipfw -q flush" as_admin "$ipfw" -q flush
check "after the flush the port is open again" reach 10.77.0.1 7001

if ((failures > 0)); then
    echo "e2e: $failures checks failed; the commands' output:"
    tail -n 200 "$work/log"
    exit 1
fi
echo "e2e: every check passed"
