#!/bin/bash
# System calls, context switches and bytes per call of every busy thread of
# node_bench and its node, over a short window inside one throughput workload.
#
# usage: thread_syscalls.sh NODE_BENCH VORNCTL [64B|1KiB|16KiB]
# env:   VORN_BENCH_SCALE (default 20), WINDOW seconds (default 0.5), LAG
#        seconds from the workload's start to the window (default 0.3), OUT
#        directory for the raw files (default a fresh mktemp -d, removed at the
#        end unless KEEP=1); VORN_RUNTIME_POLL_US and the other VORN_BENCH_*
#        variables pass through. NATS is off.
#
# Why a script: `perf stat --per-thread -p` counts a thread created after it
# attached under the thread that created it, so a whole-run window shows the
# later workloads' application threads as the bench's main thread; and the
# workloads last about a second each at SCALE=20, so a window must be placed
# inside one. The window starts LAG after the workload's publisher thread
# appears. Bytes per call come from the kernel's
# own counters of this run's sockets (ss -ti bytes_sent / bytes_received)
# around the same window; on loopback, the publisher's socket carries what its
# sendmsg calls wrote and the node's reading thread's recvfrom calls read.
# Needs perf (and the permission to trace syscalls) and ss; talks to nothing
# but loopback, through node_bench itself.
set -u
BENCH=${1:?node_bench}; NODE=${2:?vornctl}; WORKLOAD=${3:-64B}
WINDOW=${WINDOW:-0.5}; LAG=${LAG:-0.3}
OUT_DIR=${OUT:-$(mktemp -d)}
case $WORKLOAD in
  64B) after="" row="sub 64 B" ;;
  1KiB) after="sub 64 B" row="sub 1 KiB" ;;
  16KiB) after="sub 1 KiB" row="sub 16 KiB" ;;
  *) echo "workload must be 64B, 1KiB or 16KiB" >&2; exit 2 ;;
esac

VORN_BENCH_NATS=0 VORN_BENCH_SCALE=${VORN_BENCH_SCALE:-20} VORN_BENCH_VORNCTL=$NODE "$BENCH" > "$OUT_DIR/bench.out" 2>&1 &
BP=$!
stop() {
  [ -n "${NP:-}" ] && kill -INT "$NP" 2>/dev/null
  sleep 0.3
  kill "$BP" 2>/dev/null
  wait "$BP" 2>/dev/null
}
trap stop EXIT

# The publisher's thread of the workload: for 64 B the first one, for the
# others the first one that appears after the previous workload's line (each
# workload attaches its applications afresh, which takes a few hundred ms).
app_pubs() { grep -lx app-pub /proc/$BP/task/*/comm 2>/dev/null | cut -d/ -f5; }
before_pubs=""
for _ in $(seq 1 1200); do
  kill -0 $BP 2>/dev/null || { echo "node_bench ended early" >&2; cat "$OUT_DIR/bench.out" >&2; exit 1; }
  if [ -n "$after" ]; then
    if grep -q "$after" "$OUT_DIR/bench.out"; then before_pubs=$(app_pubs); after=""; fi
  else
    now=$(app_pubs)
    fresh=$(comm -13 <(echo "$before_pubs" | sort) <(echo "$now" | sort) | grep . | head -1)
    [ -n "$fresh" ] && break
  fi
  sleep 0.02
done
sleep "$LAG"
# The node is node_bench's child.
NP=$(pgrep -P $BP -f 'vorn start' | head -1)
[ -n "$NP" ] || { echo "no node under node_bench $BP" >&2; exit 1; }

EVENTS=task-clock,context-switches,raw_syscalls:sys_enter
for s in epoll_wait recvfrom sendmsg sendto futex epoll_ctl write; do EVENTS=$EVENTS,syscalls:sys_enter_$s; done
sockets() { ss -tinpH state established '( src 127.0.0.1 or src [::1] )' 2>/dev/null; }
T0=$(date +%s.%N)
sockets > "$OUT_DIR/ss0"
# recvfrom calls that found nothing (EAGAIN): the socket's readiness came
# again for bytes an earlier read had already taken.
perf stat -x, -e "$EVENTS" -e syscalls:sys_exit_recvfrom --filter 'ret < 0' --per-thread -p $BP,$NP -- sleep "$WINDOW" > "$OUT_DIR/stat" 2>&1
sockets > "$OUT_DIR/ss1"
T1=$(date +%s.%N)
# The workload's own result line, for its rate over the whole workload.
for _ in $(seq 1 600); do
  grep -q "$row" "$OUT_DIR/bench.out" && break
  kill -0 $BP 2>/dev/null || break
  sleep 0.1
done
echo "load$(uptime | sed 's/.*average//')  workload $WORKLOAD, window ${WINDOW}s from ${LAG}s in"

python3 - "$OUT_DIR" "$BP" "$NP" "$T0" "$T1" <<'PY'
import collections, re, sys
out, bp, np_ = sys.argv[1], sys.argv[2], sys.argv[3]
# perf's own start and end lie between the two socket snapshots: the bytes are
# rated over the snapshots' interval, which is longer than the window.
elapsed = float(sys.argv[5]) - float(sys.argv[4])
threads = collections.defaultdict(dict)
for line in open(f"{out}/stat"):
    f = line.strip().split(",")
    if len(f) < 4:
        continue
    try:
        v = float(f[1])
    except ValueError:
        continue
    event = f[3].replace("syscalls:sys_exit_recvfrom", "recv-empty")
    threads[f[0]][event.replace("syscalls:sys_enter_", "").replace("raw_syscalls:sys_enter", "all")] = v
cols = ["task-clock", "context-switches", "all", "epoll_wait", "recvfrom", "recv-empty", "sendmsg", "sendto", "futex",
        "epoll_ctl"]
print("per thread over the window (task-clock in ms, the rest are counts)")
print("%-18s" % "thread" + "".join("%11s" % c[:10] for c in cols))
for name, m in sorted(threads.items(), key=lambda t: -t[1].get("task-clock", 0)):
    if m.get("task-clock", 0) >= 20:
        print("%-18s" % name + "".join("%11.0f" % m.get(c, 0) for c in cols))

def sockets(path):
    found, key = {}, None
    for line in open(path):
        head = re.match(r"(\S+)\s+(\S+)\s+(\S+)\s+(\S+)\s*(users:.*)?", line)
        if head and not line[0].isspace():
            key = (head.group(3), head.group(4), head.group(5) or "")
            continue
        if key:
            counts = {k: int(v) for k, v in re.findall(r"(bytes_sent|bytes_received):(\d+)", line)}
            if counts:
                found[key] = counts
    return found
before, after = sockets(f"{out}/ss0"), sockets(f"{out}/ss1")
print(f"sockets of this run, MB/s over the {elapsed:.2f} s between the snapshots around the window")
for key, c in after.items():
    if not any(f"pid={p}," in key[2] for p in (bp, np_)):
        continue
    # A connection opened inside the window counts from zero.
    was = before.get(key, {})
    sent = c.get("bytes_sent", 0) - was.get("bytes_sent", 0)
    got = c.get("bytes_received", 0) - was.get("bytes_received", 0)
    if sent + got > 1 << 20:
        owner = "node" if f"pid={np_}," in key[2] else "bench"
        print(f"  {owner:5} {key[0]:>21} -> {key[1]:<21} sent {sent / 1e6 / elapsed:9.1f} received {got / 1e6 / elapsed:9.1f}")
PY
grep "$row" "$OUT_DIR/bench.out" | head -1 | cut -c1-80
[ "${KEEP:-0}" = 1 ] || rm -rf "$OUT_DIR"
