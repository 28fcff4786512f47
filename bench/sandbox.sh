# Shared by bench/footprint and bench/soak (sourced, inside the private
# network and mount namespace they make): the sandbox as scripts/demo builds
# it (the sandbox directory mounted privately, a tap interface, dnsmasq as the
# service's and the public resolvers, the portal simulator) and the measures
# of a process taken from /proc.
#
# Needs: $SANDBOX, $repo, $build (the build directory), $root (a temporary
# directory), and functions log and die.

SANDBOX=/run/movralin-sandbox

# Polls a command every 0.1 s; dies after `secs`.
wait_for() {
  local secs=$1 what=$2
  shift 2
  local end=$((SECONDS + secs))
  until "$@"; do
    ((SECONDS < end)) || die "gave up waiting for $what"
    sleep 0.1
  done
}

# The network, the files and the service's resolvers (127.0.0.2, probe
# answered) and the public resolvers (127.0.0.3, .4, check pages answered).
sandbox_setup() {
  ip link set lo up
  ip tuntap add mode tap name en0
  ip link set en0 address 02:00:5e:10:00:01
  ip addr add 192.0.2.20/24 dev en0
  mount --bind "$root" "$SANDBOX"
  mkdir -p "$SANDBOX"/{support,etc,app,bin,ca,tmp,log,portal}
  install -m 0755 "$build/tools/sandbox/helper" "$SANDBOX/app/helper"
  install -m 0755 "$repo/tools/linux/scutil" "$SANDBOX/bin/scutil"
  install -m 0755 "$repo/tools/linux/installer" "$SANDBOX/bin/installer"
  printf 'search sandbox.test\nnameserver 127.0.0.4\n' >"$SANDBOX/etc/resolv.conf"
  printf '%s' '{"group_u":"bench-box","dnsservers":"127.0.0.2","attach_domain":".lan","drop_aaaa":1}' \
    >"$SANDBOX/support/Config.json"
  chmod 600 "$SANDBOX/support/Config.json"
  resolver_start 127.0.0.2
  resolver_start 127.0.0.3
  resolver_start 127.0.0.4
}

resolver_start() { # address
  local addr=$1 answers=(--address=/probe.sandbox.test/192.0.2.7)
  [[ $addr == 127.0.0.2 ]] || answers=(--address=/check1.sandbox.test/127.0.0.5
    --address=/check2.sandbox.test/127.0.0.5 --address=/check3.sandbox.test/127.0.0.5)
  dnsmasq --conf-file=/dev/null --no-resolv --no-hosts --listen-address="$addr" --bind-interfaces \
    --pid-file="$SANDBOX/log/resolver-$addr.pid" --log-facility="$SANDBOX/log/resolver-$addr.log" "${answers[@]}"
}

resolver_running() { # address
  local f="$SANDBOX/log/resolver-$1.pid"
  [[ -r $f ]] && kill -0 "$(cat "$f")" 2>/dev/null
}

# Refusing: a closed port answers every query with ICMP unreachable.
resolver_stop() { # address
  local f="$SANDBOX/log/resolver-$1.pid" pid
  [[ -r $f ]] || return 0
  pid=$(cat "$f")
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  rm -f "$f"
}

# The portal simulator on 127.0.0.1:9443 (admin 9080), keeping its keys and
# state across restarts; $1: the disable password. Its process id is kept in
# a file, so that a subshell may stop and start it.
portal_start() {
  if [[ ! -e $SANDBOX/portal/state.json ]]; then
    local hash
    hash=$(printf '%s' "$1" | sha256sum | cut -d' ' -f1)
    printf '{"box":{"uuid":"bench-box"},"boxConf":{"disablePassword":"%s"}}\n' "$hash" >"$SANDBOX/portal/state.json"
  fi
  : >"$SANDBOX/log/portal.log"
  "$build/tools/movralin-portal-sim" --pages 127.0.0.5:80 --state "$SANDBOX/portal/state.json" \
    --keys "$SANDBOX/portal/keys" --quiet >"$SANDBOX/log/portal.log" 2>&1 &
  echo $! >"$SANDBOX/log/portal.pid"
  wait_for 60 "the portal simulator" grep -q 'portal-sim: ready' "$SANDBOX/log/portal.log"
}

portal_running() { [[ -r $SANDBOX/log/portal.pid ]] && kill -0 "$(cat "$SANDBOX/log/portal.pid")" 2>/dev/null; }

portal_stop() {
  local pid
  [[ -r $SANDBOX/log/portal.pid ]] || return 0
  pid=$(cat "$SANDBOX/log/portal.pid")
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  kill -KILL "$pid" 2>/dev/null || true
  rm -f "$SANDBOX/log/portal.pid"
}

portal_patch() { curl -sS -m 5 --noproxy '*' -o /dev/null http://127.0.0.1:9080/admin/state -d "$1"; }

# Stops every dnsmasq of the sandbox (resolvers and the helper's forwarder).
sandbox_stop_peers() {
  local f
  for f in "$SANDBOX"/support/.forwarder.pid "$SANDBOX"/log/resolver-*.pid; do
    [[ -r $f ]] && kill -TERM "$(cat "$f")" 2>/dev/null
  done
  portal_stop
}

# --- measures of a process
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
fd_count() { find "/proc/$1/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l; }
thread_count() { awk '/^Threads:/ {print $2}' "/proc/$1/status"; }
# CPU time of the process (all threads) in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# "TID SWITCHES" per thread: voluntary + involuntary context switches, i.e.
# the times it was switched in again (woke).
thread_switches() {
  local t
  for t in /proc/"$1"/task/*; do
    awk -v tid="${t##*/}" '/^voluntary_ctxt_switches|^nonvoluntary_ctxt_switches/ {n += $2} END {print tid, n}' \
      "$t/status" 2>/dev/null
  done
}
mib() { awk -v kb="$1" 'BEGIN {printf "%.1f", kb / 1024}'; }
