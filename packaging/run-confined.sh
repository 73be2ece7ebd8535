#!/usr/bin/env bash
# Runs the module as the service unit runs it, without systemd: as the
# unit's user and group, with its umask and its environment file, in a mount
# namespace where the file system is read-only but for the base directory
# (ProtectSystem=strict, ReadWritePaths=), with a private /tmp and /dev,
# /home and /root hidden, no network but loopback (PrivateNetwork=), no
# capabilities and no new privileges. The stand-in switch and host (outside
# the confinement, as the same user) then open the terminal and make a
# confirmed sale; the module must serve them, write nothing that others may
# read, and stop cleanly on SIGTERM.
#
# Also checks that the unit's ReadWritePaths= and RequiresMountsFor= name
# the TAQEL_DIR of the environment file.
#
# Last, the metrics feed: taqstat writes the metrics file as the metrics
# timer does, and every taqvalmoro_ metric the alert rules and the dashboard
# name must be in it (the sale made gives every per-company series a line).
#
# usage: run-confined.sh UNIT ENVIRONMENT-FILE WORK-DIR TAQVALMORO TAQSAMPLE TAQSWITCH TAQHOST TAQSTAT RULES DASHBOARD
# Needs root (to change user and make the namespaces); exit 77 (skipped)
# where that is not possible. Makes the unit's user the way the package
# does when it is missing.
set -euo pipefail
unit=$1 envfile=$2 work=$3
bin_module=$4 bin_sample=$5 bin_switch=$6 bin_host=$7 bin_stat=$8
rules=$9 dashboard=${10}

fail() { echo "run-confined: $*" >&2; exit 1; }
skip() { echo "run-confined: $* (skipped)"; exit 77; }

# The unit's settings (the last of each key counts, as in systemd).
setting() { sed -n "s/^$1=//p" "$unit" | tail -1; }
user=$(setting User) group=$(setting Group) umask_value=$(setting UMask)
rw_path=$(setting ReadWritePaths) mounts_for=$(setting RequiresMountsFor)
[ -n "$user" ] && [ -n "$group" ] && [ -n "$umask_value" ] || fail "$unit lacks User=, Group= or UMask="
grep -qx 'ProtectSystem=strict' "$unit" || fail "$unit: not ProtectSystem=strict"
grep -qx 'PrivateTmp=yes' "$unit" || fail "$unit: not PrivateTmp=yes"
grep -qx 'PrivateNetwork=yes' "$unit" || fail "$unit: not PrivateNetwork=yes"

# The environment file: NAME=value lines; its base directory is the one the
# unit lets the module write.
base_dir=$(sed -n 's/^TAQEL_DIR=//p' "$envfile" | tail -1)
[ -n "$base_dir" ] || fail "$envfile names no TAQEL_DIR"
[ "$rw_path" = "$base_dir" ] || fail "ReadWritePaths=$rw_path but TAQEL_DIR=$base_dir in $envfile"
[ "$mounts_for" = "$base_dir" ] || fail "RequiresMountsFor=$mounts_for but TAQEL_DIR=$base_dir in $envfile"
echo "run-confined: unit and environment file agree on the base directory $base_dir"

[ "$(id -u)" -eq 0 ] || skip "needs root to run as $user in a namespace"
for tool in unshare setpriv mount; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool not available"
done
unshare --mount --net true 2>/dev/null || skip "mount and network namespaces not available"

if ! getent group "$group" >/dev/null; then
  groupadd --system "$group"
  echo "run-confined: made the system group $group, as the package does"
fi
if ! getent passwd "$user" >/dev/null; then
  useradd --system --gid "$group" --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$user"
  echo "run-confined: made the system user $user, as the package does"
fi

# The test's own base directory stands for the installed one; it must lie
# outside /tmp, /home and /root, which the confinement replaces. A build
# below one of them runs the test in a folder of its own under /var/lib,
# removed at the end.
made_work=""
case "$work" in
  /tmp/*|/home/*|/root/*)
    work=$(mktemp -d /var/lib/taqvalmoro-confined.XXXXXX) || fail "cannot make a work directory under /var/lib"
    made_work=$work
    echo "run-confined: the build lies where the confinement hides it; working in $work" ;;
esac
rm -rf "$work"
mkdir -p "$work/bin"
base="$work/base"
started=()
cleanup() {
  local p
  for p in "${started[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${started[@]}"; do wait "$p" 2>/dev/null || true; done
  [ -d "$base/mailslot" ] && find "$base/mailslot" -type s -delete 2>/dev/null
  [ -n "$made_work" ] && rm -rf "$made_work"
  return 0
}
trap cleanup EXIT

cp "$bin_module" "$bin_sample" "$bin_switch" "$bin_host" "$bin_stat" "$work/bin/"
chmod 755 "$work" "$work/bin" "$work/bin"/*
"$work/bin/taqsample" "$base" >/dev/null
chown -R "$user:$group" "$base"
chmod -R o-rwx "$base"
install -d -o "$user" -g "$group" "$work/metrics"

# The environment the module gets: the file's settings, the base replaced.
env_args=()
while IFS= read -r line; do
  case "$line" in ''|'#'*) continue ;; esac
  case "$line" in TAQEL_DIR=*) line="TAQEL_DIR=$base" ;; esac
  env_args+=("$line")
done <"$envfile"
env_args+=("PATH=/usr/bin:/bin" "TZ=${TZ:-UTC}"
           "ASAN_OPTIONS=${ASAN_OPTIONS:-}" "UBSAN_OPTIONS=${UBSAN_OPTIONS:-}")

# Whatever the module writes from here on is checked at the end.
touch "$work/marker"
as_user=(setpriv --reuid="$user" --regid="$group" --init-groups)
"${as_user[@]}" env -i "${env_args[@]}" "$work/bin/taqhost" --base "$base" >"$work/host.log" 2>&1 &
started+=($!)

# The confinement, as systemd builds it for the unit.
cat >"$work/confine.sh" <<'EOF'
set -eu
base=$1; shift
# -n: the mount table file is read-only now.
mount -n --make-rprivate /
mount -n --bind "$base" "$base"
# ProtectSystem=strict: every mount read-only but the API file systems and
# the base directory.
findmnt -rn -o TARGET | while read -r m; do
  case "$m" in /proc|/proc/*|/sys|/sys/*|/dev|/dev/*|"$base") continue ;; esac
  mount -n -o remount,bind,ro "$m" 2>/dev/null || true
done
mount -n -o remount,bind,rw "$base"
probe=$(dirname "$base")/.confined-probe
if touch "$probe" 2>/dev/null; then
  rm -f "$probe"
  echo "run-confined: the file system outside the base directory stayed writable" >&2
  exit 1
fi
# PrivateTmp=, ProtectHome=
mount -n -t tmpfs -o mode=1777,nosuid,nodev tmpfs /tmp
for d in /home /root /run/user; do
  if [ -d "$d" ]; then mount -n -t tmpfs -o ro,mode=000 tmpfs "$d"; fi
done
# PrivateDevices=: a /dev with the pseudo devices only, and the journal's
# syslog socket.
devs=$(mktemp -d /tmp/dev.XXXXXX)
mount -n -t tmpfs -o mode=755,nosuid tmpfs "$devs"
for n in null zero full random urandom tty; do
  touch "$devs/$n"
  mount -n --bind "/dev/$n" "$devs/$n"
done
ln -s /run/systemd/journal/dev-log "$devs/log"
mkdir "$devs/shm" && chmod 1777 "$devs/shm"
mount -n --move "$devs" /dev
exec "$@"
EOF
unshare --mount --net sh "$work/confine.sh" "$base" \
  "${as_user[@]}" --no-new-privs --bounding-set=-all --inh-caps=-all \
  sh -c "umask $umask_value && exec \"\$@\"" taqvalmoro \
  env -i "${env_args[@]}" "$work/bin/taqvalmoro" >"$work/module.log" 2>&1 &
module=$!
started+=("$module")

# The stand-in switch: the terminal opening, then a sale the PDV confirms.
cat >"$work/scenario.txt" <<'EOF'
sale TERM0001 EMPRESA1 1|3|4111111111111111=28121011234|150|1||||| expect 0 "Transacao OK"
confirm TERM0001 EMPRESA1 expect none
EOF
switch() { "${as_user[@]}" env -i "${env_args[@]}" "$work/bin/taqswitch" --base "$base" --seconds 10 "$@"; }
switch --subtype 1 >"$work/opening.log" 2>&1 \
  || { cat "$work/opening.log" "$work/module.log"; fail "the confined module did not answer the terminal opening"; }
switch --scenario "$work/scenario.txt" >"$work/sale.log" 2>&1 \
  || { cat "$work/sale.log" "$work/module.log"; fail "the confined module did not serve the sale"; }
sleep 1.5
"${as_user[@]}" env -i "${env_args[@]}" "$work/bin/taqstat" --base "$base" >"$work/stat.log" 2>&1 \
  || { cat "$work/stat.log" "$work/module.log"; fail "taqstat: the confined module is not serving"; }
echo "run-confined: $(head -1 "$work/stat.log")"
"${as_user[@]}" env -i "${env_args[@]}" "$work/bin/taqstat" --base "$base" --prometheus --output "$work/metrics/taqvalmoro.prom" \
  || fail "taqstat --prometheus --output failed while the module serves"

# SIGTERM, as systemctl stop sends it: a clean stop.
kill -TERM "$module"
rc=0
wait "$module" || rc=$?
started=("${started[@]:0:1}")
[ "$rc" -eq 0 ] || { cat "$work/module.log"; fail "the confined module ended with exit code $rc after SIGTERM"; }

# What the module wrote: owned by the service user; nothing that others may
# change, and the records (log, audit, status, operator messages, retry
# files, tables) nothing that others may read.
written=$(find "$base" -user "$user" -newer "$work/marker" \( -type f -o -type d \) | wc -l)
[ "$written" -gt 0 ] || fail "the module wrote nothing below $base"
open=$(find "$base" -newer "$work/marker" \( -type f -o -type d \) -perm /o=w)
[ -z "$open" ] || fail "files writable by others: $open"
readable=$(find "$base/log" "$base/audit" "$base/status" "$base/tmp" "$base/config/valmoro" \
                -newer "$work/marker" \( -type f -o -type d \) -perm /o=r 2>/dev/null)
[ -z "$readable" ] || fail "records readable by others despite UMask=$umask_value: $readable"
echo "run-confined: the module served a sale confined as the unit confines it, wrote $written files (UMask=$umask_value) and stopped cleanly"

# The metrics the alert rules and the dashboard name.
[ -s "$work/metrics/taqvalmoro.prom" ] || fail "no metrics file written"
written_names=$(grep -o '^taqvalmoro_[a-z_]*' "$work/metrics/taqvalmoro.prom" | sort -u)
missing=()
for name in $(grep -ho 'taqvalmoro_[a-z_]*' "$rules" "$dashboard" | sort -u); do
  grep -qx "$name" <<<"$written_names" && continue
  missing+=("$name")
done
((${#missing[@]} == 0)) || fail "the alert rules or the dashboard name metrics taqstat does not write: ${missing[*]}"
if command -v promtool >/dev/null 2>&1; then
  promtool check rules "$rules" || fail "promtool rejects $rules"
fi
echo "run-confined: the alert rules and the dashboard name only metrics taqstat writes"
