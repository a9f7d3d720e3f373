# shellcheck shell=sh disable=SC3043 # local: dash and BusyBox ash both have it
# Stand-in for procd and its shell library (procd.sh), sourced by the
# rc.common stand-in. State lives under $PROCD_STATE: per service a directory
# with the definition of each instance, its pid and the service's triggers;
# $PROCD_STATE/syslog takes what the real procd sends to the system log.
#
# Kept from the real procd:
# - "service set" compares each instance's new definition (command, env,
#   respawn, term_timeout, stdout and stderr, and the md5 of every `file`)
#   with the running one's: unchanged leaves it running; changed restarts it
#   (SIGTERM, SIGKILL after the old definition's term_timeout, then the new
#   one); an instance that does not run is started. `data` changes restart
#   nothing.
# - "service delete" (procd_kill): SIGTERM, SIGKILL after term_timeout, without
#   waiting.
# - With stdout/stderr set, every line of the instance's output is logged as
#   "<basename of the command>[<pid>]: <line>", split at "\n" only (a CR stays
#   in the line, as logread shows it); without, the output is dropped.
# - procd_add_reload_trigger <package>... registers a config.change trigger per
#   package that runs "/etc/init.d/<service> reload" (procd_standin_event runs
#   it, after procd's 1 s reload delay).
# Left out: respawn (the tests watch one instance life at a time), jails,
# ubus. Unlike the real procd, the instance inherits the environment of the
# caller (the tests' settings); the instance's env entries are added to it.

_standin_state=${PROCD_STATE:?PROCD_STATE must name the stand-in procd state directory}

procd_open_service() {
	_standin_service=$1
	_standin_new=$_standin_state/$1/new
	_standin_instances=0
	rm -rf "$_standin_new"
	mkdir -p "$_standin_new"
	: >"$_standin_new/triggers"
}

procd_open_instance() {
	_standin_instances=$((_standin_instances + 1))
	_standin_instance=${1:-instance$_standin_instances}
	: >"$_standin_new/$_standin_instance"
}

procd_set_param() {
	local type="$1" value sum rest
	shift
	for value in "$@"; do
		if [ "$type" = file ]; then
			sum=
			[ -r "$value" ] && read -r sum rest <<-EOT
				$(md5sum <"$value")
			EOT
			printf 'file %s %s\n' "$value" "$sum" >>"$_standin_new/$_standin_instance"
		else
			printf '%s %s\n' "$type" "$value" >>"$_standin_new/$_standin_instance"
		fi
	done
}

procd_append_param() {
	procd_set_param "$@"
}

procd_close_instance() {
	:
}

procd_add_reload_trigger() {
	local package
	for package in "$@"; do
		echo "config.change $package /etc/init.d/$_standin_service reload" >>"$_standin_new/triggers"
	done
}

_standin_alive() {
	local stat_line=''
	[ -n "$1" ] && kill -0 "$1" 2>/dev/null || return 1
	{ read -r stat_line </proc/"$1"/stat; } 2>/dev/null || return 1
	case ${stat_line##*) } in
		Z* | X*) return 1 ;;
	esac
}

_standin_note() {
	echo "$*" >>"$_standin_state/procd.log"
}

# Starts instance $2 of service $1 from its definition.
_standin_start() {
	local service="$1" instance="$2" dir="$_standin_state/$1" definition="$_standin_state/$1/$2" type value logged=0 fifo pid ident
	set --
	while read -r type value; do
		case $type in
			command) set -- "$@" "$value" ;;
			stdout | stderr) [ "$value" != 1 ] || logged=1 ;;
		esac
	done <"$definition"
	ident=$(basename "$1")
	fifo=$dir/output.$instance.$$
	rm -f "$fifo"
	mkfifo "$fifo"
	(
		while read -r type value; do
			[ "$type" != env ] || export "$value"
		done <"$definition"
		if [ "$logged" -eq 1 ]; then
			exec "$@" >"$fifo" 2>&1 </dev/null
		else
			exec "$@" >/dev/null 2>&1 </dev/null
		fi
	) </dev/null >/dev/null 2>&1 &
	pid=$!
	echo "$pid" >"$dir/pid.$instance"
	(
		while IFS= read -r line; do
			printf '%s[%s]: %s\n' "$ident" "$pid" "$line"
		done <"$fifo" >>"$_standin_state/syslog"
		rm -f "$fifo"
	) </dev/null >/dev/null 2>&1 &
	[ "$logged" -eq 1 ] || { : >"$fifo" & }
	_standin_note "start $service $instance $pid"
}

# SIGTERM to the instance, SIGKILL after the term_timeout of its definition.
# A definition set meanwhile (next.<instance>) is started once it has ended.
_standin_stop() {
	local dir="$_standin_state/$1" pid='' timeout=5 type value
	{ read -r pid <"$dir/pid.$2"; } 2>/dev/null
	while read -r type value; do
		[ "$type" != term_timeout ] || timeout=$value
	done <"$dir/$2"
	_standin_note "stop $1 $2 $pid"
	: >"$dir/stopping.$2"
	kill -TERM "$pid" 2>/dev/null
	(
		waited=0
		while _standin_alive "$pid" && [ "$waited" -lt $((timeout * 10)) ]; do
			sleep 0.1
			waited=$((waited + 1))
		done
		if _standin_alive "$pid"; then
			_standin_note "kill $1 $2 $pid"
			kill -KILL "$pid" 2>/dev/null
			while _standin_alive "$pid"; do sleep 0.1; done
		fi
		_standin_note "ended $1 $2 $pid"
		rm -f "$dir/stopping.$2"
		if [ -f "$dir/next.$2" ]; then
			mv "$dir/next.$2" "$dir/$2"
			_standin_start "$1" "$2"
		fi
	) </dev/null >/dev/null 2>&1 &
}

procd_close_service() {
	local dir="$_standin_state/$_standin_service" definition instance pid
	service_triggers
	for definition in "$_standin_new"/*; do
		instance=${definition##*/}
		[ "$instance" != triggers ] || continue
		pid=
		{ read -r pid <"$dir/pid.$instance"; } 2>/dev/null
		if [ -f "$dir/stopping.$instance" ]; then
			# procd starts it again once the old one has ended.
			mv "$definition" "$dir/next.$instance"
			if [ ! -f "$dir/stopping.$instance" ] && [ -f "$dir/next.$instance" ]; then
				mv "$dir/next.$instance" "$dir/$instance"
				_standin_start "$_standin_service" "$instance"
			fi
		elif ! _standin_alive "$pid"; then
			mv "$definition" "$dir/$instance"
			_standin_start "$_standin_service" "$instance"
		elif cmp -s "$definition" "$dir/$instance"; then
			_standin_note "unchanged $_standin_service $instance $pid"
		else
			mv "$definition" "$dir/next.$instance"
			_standin_stop "$_standin_service" "$instance"
		fi
	done
	mv "$_standin_new/triggers" "$dir/triggers"
	rm -rf "$_standin_new"
}

procd_kill() {
	local dir="$_standin_state/$1" definition instance
	for definition in "$dir"/*; do
		instance=${definition##*/}
		case $instance in
			triggers | pid.* | next.* | output.* | stopping.* | new) continue ;;
		esac
		[ -f "$definition" ] && [ ! -f "$dir/stopping.$instance" ] || continue
		rm -f "$dir/next.$instance"
		_standin_stop "$1" "$instance"
	done
	rm -f "$dir/triggers"
}

# A system event, as `ubus call service event` sends it: the triggers of every
# service that match run, one after another, each after procd's reload delay.
procd_standin_event() {
	local type="$1" package="$2" triggers kind match script action
	for triggers in "$_standin_state"/*/triggers; do
		[ -f "$triggers" ] || continue
		while read -r kind match script action; do
			[ "$kind" = "$type" ] && [ "$match" = "$package" ] || continue
			sleep 1
			_standin_note "trigger $type $package: $script $action"
			${STANDIN_SHELL:-sh} "$standin_dir/rc.common" "${QUORIN_ROOT:-}$script" "$action"
		done <"$triggers"
	done
}
