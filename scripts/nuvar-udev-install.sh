#!/bin/sh
# Gives one user read-write access to the QDX reader adapter (FTDI 0403:6001): installs our
# udev rule with that user as the owner of the adapter's device nodes, reloads the rules and
# replays the events of devices already plugged in. Run it as root through pkexec, which tells
# us the asking user in PKEXEC_UID.
#
#   nuvar-udev-install.sh [--user NAME] [--print]
#     --user NAME  the user to give access to (default: the user pkexec or sudo runs us for)
#     --print      print the rule that would be installed; change nothing
#
# Exit status: 0 done, 1 failed, 2 bad usage.
set -eu

# Root runs this: only the system's own programs.
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH

rules_name=99-nuvar-qdx.rules
rules_dir=/etc/udev/rules.d
here=$(CDPATH='' cd -- "$(dirname -- "$0")" && pwd -P)
template=$here/udev/$rules_name

usage() {
    echo "usage: nuvar-udev-install.sh [--user NAME] [--print]" >&2
    exit 2
}
fail() {
    echo "nuvar-udev-install: $*" >&2
    exit 1
}

user=
print=0
while [ $# -gt 0 ]; do
    case $1 in
    --user)
        [ $# -ge 2 ] || usage
        user=$2
        [ -n "$user" ] || fail "not a valid user name: (empty)"
        shift 2
        ;;
    --print)
        print=1
        shift
        ;;
    -h | --help)
        echo "usage: nuvar-udev-install.sh [--user NAME] [--print]"
        exit 0
        ;;
    *)
        echo "nuvar-udev-install: unknown argument: $1" >&2
        usage
        ;;
    esac
done

if [ -z "$user" ]; then
    uid=${PKEXEC_UID:-${SUDO_UID:-}}
    [ -n "$uid" ] || fail "cannot tell whose access to grant; pass --user NAME"
    case $uid in
    *[!0-9]*) fail "not a user id: $uid" ;;
    esac
    user=$(id -nu "$uid" 2>/dev/null) || fail "no user with id $uid"
fi

# The name goes into the rule as it stands: portable user-name characters only, so that it can
# neither end the rule's quotes nor add a key of its own.
case $user in
-* | *[!A-Za-z0-9._-]*) fail "not a valid user name: $user" ;;
esac
[ ${#user} -le 32 ] || fail "not a valid user name: $user"
id -u -- "$user" >/dev/null 2>&1 || fail "no such user: $user"
[ -f "$template" ] || fail "rule template missing: $template"

rule=$(sed "s/@NUVAR_USER@/$user/g" "$template")

if [ "$print" -eq 1 ]; then
    printf '%s\n' "$rule"
    exit 0
fi

[ "$(id -u)" -eq 0 ] || fail "must run as root: pkexec $0"
command -v udevadm >/dev/null 2>&1 || fail "udevadm not found: this system does not run udev"

mkdir -p "$rules_dir"
tmp=$(mktemp "$rules_dir/.nuvar-qdx.XXXXXX")
trap 'rm -f "$tmp"' EXIT
printf '%s\n' "$rule" >"$tmp"
chmod 0644 "$tmp"
# Moved into place whole: udev never reads a half-written rule.
mv -f "$tmp" "$rules_dir/$rules_name"
trap - EXIT

if ! { udevadm control --reload-rules && udevadm trigger --action=change --subsystem-match=usb --subsystem-match=usb-serial --subsystem-match=tty; }; then
    fail "rule installed as $rules_dir/$rules_name, but udev did not reload it; unplug and plug the adapter"
fi
echo "Installed $rules_dir/$rules_name: the adapter belongs to $user. Unplug and plug it if it is still not reachable."
