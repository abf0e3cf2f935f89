#!/usr/bin/env bash
# The store next to Debian's redis-server (append-only, fsync every second) on
# loopback: the same commands with 1 and 50 clients/threads, and the ratio.
# Installs redis-server and redis-tools when missing (bench only: the node
# never needs them), starts redis-server on a free loopback port in a
# temporary folder and stops it (by its process id) on exit.
#
#   bench/ledis_vs_redis.sh [build-dir]      (default: build)
set -euo pipefail

BUILD=${1:-build}
BENCH="$BUILD/bench/bench_ledis"
[ -x "$BENCH" ] || { echo "build $BENCH first (ninja -C $BUILD bench_ledis)" >&2; exit 1; }

if ! command -v redis-server >/dev/null || ! command -v redis-benchmark >/dev/null; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get install -y -qq --no-install-recommends redis-server redis-tools ||
    { $SUDO apt-get update -qq && $SUDO apt-get install -y -qq --no-install-recommends redis-server redis-tools; }
fi

PORT=${REDIS_BENCH_PORT:-24379}
TMP=$(mktemp -d)
REDIS_PID=""
cleanup() {
  if [ -n "$REDIS_PID" ]; then kill "$REDIS_PID" 2>/dev/null || true; wait "$REDIS_PID" 2>/dev/null || true; fi
  rm -rf "$TMP"
}
trap cleanup EXIT

redis-server --port "$PORT" --bind 127.0.0.1 --dir "$TMP" --appendonly yes --appendfsync everysec \
  --save "" --daemonize no --logfile "$TMP/redis.log" &
REDIS_PID=$!
for _ in $(seq 1 100); do
  redis-cli -p "$PORT" ping >/dev/null 2>&1 && break
  sleep 0.1
done

N=${REDIS_BENCH_N:-200000}
rb() {  # clients, key range, then the command; prints requests per second
  local c=$1 r=$2; shift 2
  local threads=1
  [ "$c" -gt 1 ] && threads=4
  redis-benchmark -p "$PORT" -c "$c" --threads "$threads" -n "$N" -r "$r" -d 64 --csv "$@" |
    tail -n 1 | cut -d, -f2 | tr -d '"'
}

# Data like the store's benchmark: 1000 sorted sets of 100 members to range over.
redis-cli -p "$PORT" flushall >/dev/null
for c in $(seq 0 999); do
  args=()
  for e in $(seq 0 99); do args+=("$((e * 10))" "m$e"); done
  echo "ZADD zset$c ${args[*]}"
done | redis-cli -p "$PORT" >/dev/null

declare -A REDIS
for c in 1 50; do
  REDIS[Set/$c]=$(rb "$c" 1000000 SET key:__rand_int__ vvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvv)
  REDIS[HSet/$c]=$(rb "$c" 10000 HSET hash:__rand_int__ f:__rand_int__ vvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvv)
  REDIS[RPush/$c]=$(rb "$c" 1000 RPUSH list:__rand_int__ vvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvv)
  REDIS[ZAdd/$c]=$(rb "$c" 100000 ZADD zset:__rand_int__ __rand_int__ m:__rand_int__)
  # min in 0..999 as in the store's run, over one of the loaded sets.
  REDIS[ZRangeByScore/$c]=$(rb "$c" 1000 ZRANGEBYSCORE zset7 __rand_int__ +inf LIMIT 0 10)
done

OUT="$TMP/ledis.json"
"$BENCH" --benchmark_format=json --benchmark_out="$OUT" --benchmark_out_format=json >/dev/null

python3 - "$OUT" <<EOF
import json, sys
redis = {$(for k in "${!REDIS[@]}"; do printf '"%s": %s, ' "$k" "${REDIS[$k]}"; done)}
runs = json.load(open(sys.argv[1]))["benchmarks"]
ours = {}
for r in runs:
    name = r["name"].split("/")[0].replace("BM_", "")
    threads = r.get("threads", 1)
    ours[f"{name}/{threads}"] = r["items_per_second"]
bare = {k[len("Bare"):]: v for k, v in ours.items() if k.startswith("Bare")}
# store/bare: what the store's layer costs over RocksDB's own work;
# bare/redis: the most RocksDB leaves for the store against redis-server.
print(f"{'command/clients':24} {'redis ops/s':>12} {'store ops/s':>12} {'ratio':>7} {'bare ops/s':>11} {'store/bare':>10} {'bare/redis':>10}")
for k in sorted(ours, key=lambda k: (k.split('/')[0], int(k.split('/')[1]))):
    if k.startswith("Bare"):
        continue
    r, b = redis.get(k), bare.get(k)
    if r:
        line = f"{k:24} {r:12.0f} {ours[k]:12.0f} {ours[k] / r:7.2f}"
    else:
        line = f"{k:24} {'':>12} {ours[k]:12.0f} {'':>7}"
    if b:
        line += f" {b:11.0f} {ours[k] / b:10.2f}"
        line += f" {b / r:10.2f}" if r else ""
    print(line)
f, s = ours.get("ZRangeFresh/1"), ours.get("ZRangeRescored/1")
if f and s:
    print(f"range scan after re-scoring / fresh: {s / f:.2f}")
EOF
