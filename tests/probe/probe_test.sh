#!/usr/bin/env bash
# velmowdm --probe for each simulated device: what it prints and how it exits.
set -u
velmowdm=$1
state=$(mktemp -d)
trap 'rm -rf "$state"' EXIT
export VELMO_STATE_DIR=$state
failures=0

# expect NAME EXPECTED_EXIT EXPECTED_OUTPUT [ARGS...]
expect() {
  local name=$1 code=$2 want=$3
  shift 3
  local got status
  got=$("$velmowdm" "$@" 2>&1)
  status=$?
  if [ "$status" -ne "$code" ] || [ "$got" != "$want" ]; then
    echo "FAIL $name: exit $status (want $code)"
    echo "--- got"; echo "$got"; echo "--- want"; echo "$want"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

expect default 0 "filter: Topology
filter: Wave
filter: Midi
vendor-id: 0x3f17
product-id: 0x0a01
release: 0x0104" --probe

expect no-midi 0 "filter: Topology
filter: Wave
vendor-id: 0x3f17
product-id: 0x0a01
release: 0x0104" --probe --sim no-midi

dfu_release=$("$velmowdm" --probe --sim dfu-only 2>&1 | sed -n 's/^release: //p')
expect dfu-only 0 "filter: Topology
filter: Wave
vendor-id: 0x3f17
product-id: 0x0a01
release: $dfu_release" --probe --sim dfu-only

expect foreign-ids 1 "velmowdm: device start failed: STATUS_UNSUCCESSFUL" --probe --sim foreign-ids
expect unknown-variant 2 "velmowdm: unknown simulated device 'toaster' (see --help)" --probe --sim toaster
expect unknown-argument 2 "velmowdm: unknown argument '--bogus' (see --help)" --bogus

[ "$failures" -eq 0 ]
