# Sourced by scripts/demo.sh: how the demo ends. Expects $root (the simulated
# system's root) and $logs; the demo keeps the pids of what it starts in
# broker, subscriber, board, feeder and manager.
# shellcheck disable=SC2154 # root and logs are the demo's

broker=
subscriber=
board=
feeder=
manager=

# Stops what the demo started, the system first so that its last packets
# still reach the broker, and makes sure nothing of this root is left.
cleanup() {
    set +e
    trap '' INT TERM HUP
    echo
    if [ -n "$manager" ]; then
        echo "== stopping the gateway"
        kill -TERM "$manager" 2>/dev/null
        wait "$manager" 2>/dev/null
    fi
    for pid in $subscriber $feeder $board $broker; do
        kill -TERM "$pid" 2>/dev/null
    done
    for pid in $subscriber $feeder $board $broker; do
        wait "$pid" 2>/dev/null
    done
    left=$(leftovers)
    if [ -n "$left" ]; then
        echo "== still running, killed: $left"
        # shellcheck disable=SC2086
        kill -KILL $left 2>/dev/null
    fi
    echo "== logs kept in $logs"
}

# Processes that run with this demo's root in their environment.
leftovers() {
    for env in /proc/[0-9]*/environ; do
        pid=${env#/proc/}
        pid=${pid%/environ}
        [ "$pid" != "$$" ] || continue
        if { tr '\0' '\n' <"$env"; } 2>/dev/null | grep -qx "QUORIN_ROOT=$root"; then
            printf '%s ' "$pid"
        fi
    done
}

# Ctrl-C, a kill, or the terminal closing (SIGHUP): what the demo starts runs
# in sessions of its own and hears none of them, so the demo stops it all.
# Once the terminal is gone, writing to it fails: the last lines go to the log.
stop_on_signals() {
    trap cleanup EXIT
    trap 'exit 130' INT TERM
    trap 'exec >>"$logs/demo.log" 2>&1; exit 129' HUP
}
