#!/bin/sh
# The whole gateway on simulated hardware, in one command.
#
# Installs what is missing, builds, and runs the system manager with all five
# daemons under a fresh $QUORIN_ROOT: a local mosquitto broker on 127.0.0.1,
# the GPIO board with the modem, a GPS receiver driving a synthetic route, the
# BLE controller hearing the beacons of sim/scenarios/demo-beacons.scenario,
# and stand-ins for hciconfig, ifup, ifconfig and ping (nothing touches the
# network). A dashboard refreshed every second shows the LED pattern, the
# modem, the rows buffered and uploaded per sensor, the messages the broker
# delivered per topic and the last uploaded batch.
#
# Usage: sh scripts/demo.sh [--for SECONDS] [--scenario FILE]
#   --for N        run N seconds, then stop; exit 1 unless a batch of each
#                  sensor reached the broker
#   --scenario F   beacons to play instead of the demo's own
# Ctrl-C, a kill or closing the terminal stops everything the demo started.
# QUORIN_DELAY_PERCENT (default 25) shortens the board's fixed delays (modem
# pulses, controller reset).
set -eu
cd "$(dirname "$0")/.."
top=$PWD

run_for=0
scenario=$top/sim/scenarios/demo-beacons.scenario
usage() {
    cat <<'EOF'
Usage: sh scripts/demo.sh [--for SECONDS] [--scenario FILE]
  --for N        run N seconds, then stop; exit 1 unless a batch of each
                 sensor reached the broker
  --scenario F   beacons to play instead of sim/scenarios/demo-beacons.scenario
EOF
}
while [ $# -gt 0 ]; do
    case $1 in
        --for)
            [ $# -ge 2 ] || { usage >&2; exit 2; }
            case $2 in '' | *[!0-9]*) usage >&2; exit 2 ;; esac
            run_for=$2
            shift 2
            ;;
        --scenario)
            [ $# -ge 2 ] || { usage >&2; exit 2; }
            scenario=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
            shift 2
            ;;
        -h | --help) usage; exit 0 ;;
        *) usage >&2; exit 2 ;;
    esac
done
[ -r "$scenario" ] || { echo "demo: cannot read $scenario" >&2; exit 2; }

sh scripts/setup.sh
build=$top/build/demo
echo "== building in $build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORIN_TESTS=OFF >/dev/null
cmake --build "$build" --target post_handler ble_handler gps_handler modem_handler status_handler \
    gatewayctl gpio_board gps_feeder quorin_hci

root=$(mktemp -d /tmp/quorin-demo.XXXXXX)
logs=$root/logs
for dir in tmp etc/config dev bin var/lock sys/class/gpio data logs programs tools; do
    mkdir -p "$root/$dir"
done
# Handed to the simulated system only: the demo's own shell stays outside the
# root, so that a look for processes left in it finds only the system's.
delay_percent=${QUORIN_DELAY_PERCENT:-25}

# How the demo ends: cleanup, the sweep for leftovers and the signal traps.
. "$top/scripts/demo_cleanup.sh"
stop_on_signals

wait_for_text() { # file text seconds
    i=0
    while ! grep -q "$2" "$1" 2>/dev/null; do
        i=$((i + 1))
        [ "$i" -le $(($3 * 10)) ] || { echo "demo: no \"$2\" in $1" >&2; exit 1; }
        sleep 0.1
    done
}

# --- the broker and a subscriber that records what it delivers
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
# Started as root, mosquitto would switch to its own user, which cannot write
# into the demo's private directory.
broker_user=
[ "$(id -u)" -ne 0 ] || broker_user="user root"
cat >"$root/mosquitto.conf" <<EOF
$broker_user
listener $port 127.0.0.1
allow_anonymous true
persistence false
log_dest file $logs/mosquitto.log
log_type all
EOF
setsid mosquitto -c "$root/mosquitto.conf" >/dev/null 2>&1 &
broker=$!
wait_for_text "$logs/mosquitto.log" "Opening ipv4 listen socket on port $port" 10
setsid mosquitto_sub -h 127.0.0.1 -p "$port" -t '#' -v -q 1 -i quorin-demo-viewer >"$logs/broker.log" 2>/dev/null &
subscriber=$!

# --- the board: GPIO lines (modem, LED, user reset, BLE reset, doors)
QUORIN_ROOT="$root" QUORIN_DELAY_PERCENT="$delay_percent" setsid "$build/sim/gpio_board/gpio_board" --root "$root" --lines 2,3,14,48,63 --modem \
    --led-log "$logs/led.log" >"$logs/gpio_board.log" 2>&1 &
board=$!
wait_for_text "$logs/gpio_board.log" ready 10
QUORIN_ROOT="$root" setsid "$build/sim/gps_feeder/gps_feeder" --speed 48 --course 72 --fix-lost 100-115 \
    >"$logs/gps_feeder.log" 2>&1 &
feeder=$!
wait_for_text "$logs/gps_feeder.log" "gps_feeder: ready" 10

# --- the board's shell tools and firmware banner
for tool in ifup ifconfig ping; do
    cp sim/tools/stand-in "$root/bin/$tool"
done
# hciconfig down/up resets the simulated controller, as the real tool does.
cp sim/tools/hciconfig "$root/bin/hciconfig"
printf '3g-GSM    Link encap:Point-to-Point Protocol\n          inet addr:10.64.12.34  P-t-P:10.64.0.1  Mask:255.255.255.255\n' \
    >"$root/tools/ifconfig.out"
printf '  Quorin vehicle gateway\n  F037 2.4.1\n  H037 SV1-B\n' >"$root/etc/banner"
# The banner's version is the second space-separated field of its line.
sed -i 's/^  //' "$root/etc/banner"

# --- the shipped configuration, pointed at the demo's broker and files
sed -e "s#'/tmp/sensor1.db'#'$root/data/sensor1.db'#" \
    -e "s#'/tmp/sensor2.db'#'$root/data/sensor2.db'#" \
    -e "s#mqtt_server_port '1883'#mqtt_server_port '$port'#" \
    -e "s#client_id 'SORVIK0000000'#client_id 'SORVIK-DEMO01'#" \
    packaging/openwrt/files/sorviklite_config >"$root/etc/config/sorviklite_config"
cp packaging/openwrt/files/sorvikv1-vehicle_config "$root/etc/config/"
ble_topic=$(sed -n "s/^[[:space:]]*option mqtt_topic '\(.*\)'/\1/p" "$root/etc/config/sorviklite_config")
vehicle_topic=$(sed -n "s/^[[:space:]]*option mqtt_vehicle_data_topic '\(.*\)'/\1/p" "$root/etc/config/sorviklite_config")

# --- the daemons as the manager finds them; the scanner hears the scenario
for daemon in post_handler gps_handler modem_handler status_handler; do
    ln -s "$build/$daemon/$daemon" "$root/programs/$daemon"
done
cat >"$root/programs/ble_handler" <<EOF
#!/bin/sh
export LD_PRELOAD="$build/sim/hci/libquorin_hci.so"
export QUORIN_HCI_SCENARIO="$scenario"
export QUORIN_HCI_CONTROL="$root/tools/hci.control"
exec "$build/ble_handler/ble_handler" "\$@"
EOF
chmod +x "$root/programs/ble_handler"

PATH="$root/bin:$PATH" QUORIN_PROGRAM_DIR="$root/programs" QUORIN_ROOT="$root" \
    QUORIN_DELAY_PERCENT="$delay_percent" setsid sh system/gateway-manager >"$logs/console.log" 2>&1 &
manager=$!
started=$(date +%s)

# --- the dashboard
# The pattern of the status LED from its last four complete steps in the
# board's log ("<ms> <pin> <level>", level 1 lit).
led_pattern() {
    awk '$2 == 3 { t[n] = $1; v[n] = $3; n++ }
        END {
            if (n < 5) { print "(no pattern yet)"; exit }
            for (i = n - 5; i < n - 1; i++) {
                d = t[i + 1] - t[i]
                if (v[i] == 1) { if (d < 80) tiny_on++; else if (d < 300) short_on++; else long_on++ }
                else { if (d < 300) short_off++; else if (d < 1500) mid_off++; else long_off++ }
            }
            if (tiny_on && long_off) print "flash          (broker connected)"
            else if (short_on && short_off && mid_off) print "double flash   (firmware update)"
            else if (short_on && short_off) print "fast blink     (BLE failure)"
            else if (long_on) print "slow blink     (broker not connected)"
            else print "(changing)"
        }' "$logs/led.log" 2>/dev/null
}

count_rows() { # database table
    [ -f "$1" ] || { echo "-"; return; }
    sqlite3 -readonly "$1" "SELECT COUNT(*) FROM $2" 2>/dev/null || echo "?"
}

cursor() { # sensor number
    db=$root/tmp/sensor$1_lastptr.db
    [ -f "$db" ] || { echo "-"; return; }
    sqlite3 -readonly "$db" "SELECT LASTDBID FROM LastPtr WHERE DBID=1" 2>/dev/null || echo "?"
}

batches() { # datatype
    n=$(grep -c "\"datatype\":\"$1\"" "$logs/broker.log" 2>/dev/null) || true
    echo "${n:-0}"
}

last_batch() {
    grep '"datatype"' "$logs/broker.log" 2>/dev/null | tail -n 1 | awk '{
        topic = $1
        rows = gsub(/\{"dt":"/, "&")
        first = ""; last = ""
        rest = $0
        while (match(rest, /"dt":"[^"]*"/)) {
            dt = substr(rest, RSTART + 6, RLENGTH - 7)
            if (first == "") first = dt
            last = dt
            rest = substr(rest, RSTART + RLENGTH)
        }
        print topic ": " rows " rows, " first " .. " last
    }'
}

modem_state() {
    level=$(cat "$root/sys/class/gpio/gpio19/value" 2>/dev/null || echo "?")
    case $level in 1) power="powered" ;; 0) power="off" ;; *) power="unknown" ;; esac
    ups=$(grep -c "cellular link up" "$logs/console.log" 2>/dev/null || true)
    probes=$(grep -c " ping " "$root/tools/calls.log" 2>/dev/null || true)
    echo "$power, link confirmed up ${ups} time(s), ${probes} reachability probe(s)"
}

dashboard() {
    now=$(date +%s)
    echo "Quorin gateway demo: $((now - started)) s   (Ctrl-C stops it)"
    echo "root $root   broker 127.0.0.1:$port"
    echo
    echo "LED (GPIO 3)        $(led_pattern)"
    echo "modem               $(modem_state)"
    echo "mqtt_status         $(sed -n "s/^[[:space:]]*option mqtt_status '\(.*\)'/\1/p" "$root/etc/config/sorviklite_config")"
    echo
    echo "                    rows buffered   LASTDBID   batches at broker"
    printf '%-20s%-16s%-11s%s\n' "sensor 1 (BLE)" "$(count_rows "$root/data/sensor1.db" BLE)" "$(cursor 1)" "$(batches 1)"
    printf '%-20s%-16s%-11s%s\n' "sensor 2 (vehicle)" "$(count_rows "$root/data/sensor2.db" VEHICLEDATA)" "$(cursor 2)" "$(batches 2)"
    echo
    echo "messages delivered per topic"
    if [ -s "$logs/broker.log" ]; then
        awk '{ c[$1]++ } END { for (t in c) printf "  %-28s %d\n", t, c[t] }' "$logs/broker.log" | sort
    else
        echo "  (none yet)"
    fi
    echo
    echo "last batch          $(last_batch)"
    echo
    echo "manager and errors (all of the console: $logs/console.log)"
    tr -d '\r' <"$logs/console.log" | grep -E 'gateway-manager:|QUORIN_ERROR' | tail -n 6 | cut -c1-100 | sed 's/^/  /'
}

if [ -t 1 ]; then clear_screen=$(printf '\033[H\033[2J'); else clear_screen=""; fi
while :; do
    elapsed=$(($(date +%s) - started))
    if [ "$run_for" -gt 0 ] && [ "$elapsed" -ge "$run_for" ]; then
        break
    fi
    if ! kill -0 "$manager" 2>/dev/null; then
        echo "demo: the system manager ended; see $logs/console.log" >&2
        exit 1
    fi
    if [ -n "$clear_screen" ]; then
        printf '%s' "$clear_screen"
        dashboard
    elif [ $((elapsed % 10)) -eq 0 ]; then
        dashboard
        echo "----"
    fi
    sleep 1
done

dashboard
cleanup
trap - EXIT
ble=$(batches 1)
vehicle=$(batches 2)
echo "== batches at the broker: $ble on $ble_topic, $vehicle on $vehicle_topic"
if [ "$ble" -eq 0 ] || [ "$vehicle" -eq 0 ]; then
    echo "== FAILED: a sensor's batches did not reach the broker"
    exit 1
fi
echo "== passed"
