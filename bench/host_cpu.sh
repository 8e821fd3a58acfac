#!/usr/bin/env bash
# The velmowdm host's processor time while it plays and records on the real
# clock: starts a host from BIN in runtime and state directories of its own,
# sets the rate and latency code, starts a recording and then plays FILE, and
# after SETTLE seconds measures the host's run time (every thread, from the
# scheduler's own accounts) over WINDOW seconds. Prints it as percent of one
# processor, with the status words read while it still streams. With -t,
# also each thread's share over the same window and how often it went to
# sleep (voluntary switches a second: about its wake-ups), by thread name.
#
#   bench/host_cpu.sh [-b BIN] [-p HOST_CPU] [-c CLIENT_CPUS] [-t] RATE CODE FILE [WINDOW] [SETTLE]
#
# FILE is a stereo WAV at RATE lasting at least SETTLE + WINDOW + 5 seconds.
set -euo pipefail

bin=build/bin host_cpu="" client_cpus="" threads=""
while getopts b:p:c:t option; do
  case $option in
    b) bin=$OPTARG ;;
    p) host_cpu=$OPTARG ;;
    c) client_cpus=$OPTARG ;;
    t) threads=1 ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
rate=$1 code=$2 file=$3 window=${4:-20} settle=${5:-5}

pin() { if [ -n "$1" ]; then echo "taskset -c $1"; fi; }
runtime=$(mktemp -d) state=$(mktemp -d)
export VELMO_RUNTIME_DIR=$runtime VELMO_STATE_DIR=$state
cleanup() {
  kill "${pids[@]}" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$runtime" "$state"
}
pids=()
trap cleanup EXIT

$(pin "$host_cpu") "$bin/velmowdm" --sim default >/dev/null 2>&1 &
host=$!
pids+=("$host")
# Until the host serves the device, not only its socket.
for _ in $(seq 200); do "$bin/velmo" status >/dev/null 2>&1 && break; sleep 0.05; done
"$bin/velmo" rate "$rate" >/dev/null
"$bin/velmo" latency "$code" >/dev/null

# Run time of every thread of the process, in nanoseconds (%.0f: awk's %d stops at 2^31).
runtime_ns() { { cat /proc/"$1"/task/*/schedstat 2>/dev/null || true; } | awk '{ sum += $1 } END { printf "%.0f", sum }'; }
# One line per thread: id, name, run time in nanoseconds, voluntary switches.
per_thread() {
  for task in /proc/"$1"/task/*; do
    read -r ran _ 2>/dev/null <"$task/schedstat" || continue
    echo "${task##*/} $(tr ' ' '_' <"$task/comm") $ran $(awk '/^voluntary_ctxt_switches/ { print $2 }' "$task/status")"
  done | sort
}

$(pin "$client_cpus") "$bin/velmo" record "$runtime/take.wav" --seconds $((settle + window + 10)) >"$runtime/record.out" 2>&1 &
recorder=$!
pids+=("$recorder")
$(pin "$client_cpus") "$bin/velmo" play "$file" >"$runtime/play.out" 2>&1 &
player=$!
pids+=("$player")
sleep "$settle"
[ -n "$threads" ] && per_thread "$host" >"$runtime/threads.before"
before=$(runtime_ns "$host")
start=$(date +%s%N)
sleep "$window"
after=$(runtime_ns "$host")
end=$(date +%s%N)
[ -n "$threads" ] && per_thread "$host" >"$runtime/threads.after"
if ! kill -0 "$host" 2>/dev/null; then
  echo "host_cpu: the host ended before the window did" >&2
  exit 1
fi
# A client that ended early leaves a figure of less than the work: say so.
for client in "record $recorder" "play $player"; do
  set -- $client
  if ! kill -0 "$2" 2>/dev/null; then
    echo "host_cpu: velmo $1 ended before the window did: $(tail -c 300 "$runtime/$1.out" | tr '\r\n' '  ')" >&2
  fi
done
status=$("$bin/velmo" status --json | tr -d '\n ' | sed -E 's/.*"status_words":\{([^}]*)\}.*/\1/')
awk -v used=$((after - before)) -v wall=$((end - start)) -v rate="$rate" -v code="$code" -v words="$status" \
  'BEGIN { printf "%s Hz, code %s: host %.2f %% of one processor over %.1f s; %s\n", rate, code, 100 * used / wall, wall / 1e9, words }'
if [ -n "$threads" ]; then
  join "$runtime/threads.before" "$runtime/threads.after" |
    awk -v wall=$((end - start)) '{ printf "  %-8s %-12s %6.2f %%  %6.0f sleeps/s\n", $1, $2, 100 * ($6 - $3) / wall, ($7 - $4) * 1e9 / wall }' |
    sort -n
fi
