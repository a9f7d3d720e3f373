#!/bin/sh
# Stand-in for one of the five daemons, for the manager's tests. Installed as
# <dir>/<daemon name>; every start and stop is appended to <dir>/events.log as
#   <seconds.nanoseconds> <event> <name> <pid> <details>
# What a start does is taken from the top of <dir>/<name>.plan (one line per
# start, consumed); without a plan the stand-in runs until SIGTERM or SIGINT.
#   exit N    end at once with status N
#   link-up   like run, after sending SIGTSTP to the pid in argument 1
#   stubborn  run and ignore SIGTERM and SIGINT
#   slow-stop N  run; on SIGTERM or SIGINT take N seconds before ending
# A start prints two console lines ending "\n\r", as the daemons do; SIGPIPE
# is logged as "signal <name> <pid> PIPE".
name=$(basename "$0")
dir=$(dirname "$0")
log="$dir/events.log"
note() {
    echo "$(date +%s.%N) $1 $name $$ $2" >>"$log"
}
note start "$*"
trap 'note signal PIPE' PIPE
# At once: a stop that comes while the plan is read still ends the stand-in
# the orderly way.
trap 'kill -TERM "$tick" 2>/dev/null; [ -z "${stop_delay:-}" ] || sleep "$stop_delay"; note stop; exit 0' TERM INT
printf '%s console: started\n\r%s console: running\n\r' "$name" "$name"
action=run
plan="$dir/$name.plan"
if [ -s "$plan" ]; then
    action=$(head -n 1 "$plan")
    tail -n +2 "$plan" >"$plan.next" && mv "$plan.next" "$plan"
fi
case $action in
    exit\ *)
        note exit "${action#exit }"
        exit "${action#exit }"
        ;;
    link-up) kill -TSTP "$1" ;;
    stubborn) trap '' TERM INT ;;
    slow-stop\ *) stop_delay=${action#slow-stop } ;;
esac
while :; do
    sleep 1 &
    tick=$!
    wait "$tick"
done
