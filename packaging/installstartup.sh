#!/bin/sh
# installstartup.sh PACKAGE_FOLDER SERVICE_NAME [bounce]
#
# Installs vaultmere-updater from its unpacked package folder as a service
# of the host's init system and (re)starts it.
#
# First install, by an operator in the unpacked package:
#     sudo ./installstartup.sh "$PWD" vaultmere-updater
# The program is copied from the package folder to /usr/bin, the service is
# installed, a daemon that is already running is stopped and the service is
# started.
#
# Hand-over, by the running updater at the end of a self-update: the daemon
# execs this script in place of itself (same pid, same descriptors, no
# shell) with the third word "bounce". The new program is already in
# /usr/bin. The old daemon is this very process, so nothing is stopped: the
# service is installed and the new program started, and this script ends.
#
# Init systems: systemd, SysV (update-rc.d or chkconfig), or none, in which
# case the daemon is started directly.
#
# Whoever runs it judges the outcome by the word ERROR: every failure prints
# a line holding it and exits non-zero, and nothing else prints it.
set -u
# A daemon runs with umask 0; files installed from here must not be
# world-writable.
umask 022
# The daemon's environment may be minimal; keep the caller's PATH first.
PATH="${PATH:+$PATH:}/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
export PATH

SERVICE=vaultmere-updater
PROGRAM=/usr/bin/vaultmere-updater
PIDFILE=/var/run/vaultmere-updater.pid
UNIT=vaultmere-updater.service
UNIT_DIR=/etc/systemd/system
INIT_SCRIPT=/etc/init.d/vaultmere-updater
LOGROTATE_DIR=/etc/logrotate.d
# A daemon in the middle of a check cycle stops at its next step, which can
# take as long as a stalled transfer's timeout.
STOP_WAIT_SECONDS=90

FOLDER=
MODE=install
INIT=none
STARTED=no

say() {
    printf 'installstartup: %s\n' "$*"
}

# Reports the failure and ends the script. A hand-over that fails before
# anything was started would leave the host without an updater (its old
# daemon is this process), so outside systemd, whose unit restarts a main
# process that fails, the new program is started directly first.
fail() {
    printf 'installstartup: ERROR: %s\n' "$*"
    if [ "$MODE" = bounce ] && [ "$STARTED" = no ] && [ "$INIT" != systemd ] &&
        [ -x "$PROGRAM" ] && ! running_pid >/dev/null; then
        say "starting $PROGRAM --daemon directly so that an updater keeps running"
        "$PROGRAM" --daemon
    fi
    exit 1
}

usage_error() {
    printf 'installstartup: ERROR: %s\n' "$*"
    printf 'usage: installstartup.sh PACKAGE_FOLDER %s [bounce]\n' "$SERVICE"
    exit 2
}

# True when process $1 runs the updater program, also after a newer program
# has replaced the file it was started from.
is_updater() {
    exe=$(readlink "/proc/$1/exe" 2>/dev/null) || return 1
    exe=${exe% (deleted)}
    [ "${exe##*/}" = "$SERVICE" ]
}

# Prints the pid of the running daemon named in the pid file; false when
# none runs.
running_pid() {
    [ -f "$PIDFILE" ] || return 1
    pid=$(cat -- "$PIDFILE" 2>/dev/null) || return 1
    case $pid in
        '' | *[!0-9]*) return 1 ;;
    esac
    is_updater "$pid" || return 1
    printf '%s\n' "$pid"
}

# Runs a command, failing the install when it fails.
run() {
    say "running: $*"
    "$@" || fail "$* failed with status $?"
}

# Copies $1 to $2 with mode $3 through a temporary file beside $2, so the
# target is never seen half-written and a running program can be replaced.
install_file() {
    src=$1
    dest=$2
    mode=$3
    [ -f "$src" ] || fail "the package folder holds no ${src##*/}"
    dir=$(dirname -- "$dest")
    [ -d "$dir" ] || fail "folder $dir is missing"
    tmp=$(mktemp "$dir/.${dest##*/}.XXXXXX") || fail "cannot create a temporary file in $dir"
    if cp -- "$src" "$tmp" && chmod "$mode" "$tmp" && mv -f -- "$tmp" "$dest"; then
        say "installed $dest"
    else
        rm -f -- "$tmp"
        fail "cannot install $dest"
    fi
}

detect_init() {
    if [ -d /run/systemd/system ] && command -v systemctl >/dev/null 2>&1; then
        INIT=systemd
    elif [ -d /etc/init.d ] &&
        { command -v update-rc.d >/dev/null 2>&1 || command -v chkconfig >/dev/null 2>&1; }; then
        INIT=sysv
    else
        INIT=none
    fi
    say "init system: $INIT"
}

install_program() {
    if [ -f "$FOLDER/$SERVICE" ]; then
        install_file "$FOLDER/$SERVICE" "$PROGRAM" 0755
    elif [ "$MODE" = bounce ]; then
        [ -x "$PROGRAM" ] || fail "no program at $PROGRAM"
        say "using $PROGRAM as the updater installed it"
    else
        fail "the package folder $FOLDER holds no $SERVICE program"
    fi
    version=$("$PROGRAM" --version 2>&1 | head -n 1)
    case $version in
        Version:*) say "$PROGRAM reports: $version" ;;
        *) fail "$PROGRAM does not report its version: $version" ;;
    esac
}

install_logrotate() {
    mkdir -p -- "$LOGROTATE_DIR" || fail "cannot create $LOGROTATE_DIR"
    install_file "$FOLDER/$SERVICE.logrotate" "$LOGROTATE_DIR/$SERVICE" 0644
}

register_service() {
    case $INIT in
        systemd)
            install_file "$FOLDER/$UNIT" "$UNIT_DIR/$UNIT" 0644
            run systemctl daemon-reload
            run systemctl enable "$UNIT"
            ;;
        sysv)
            install_file "$FOLDER/$SERVICE.init" "$INIT_SCRIPT" 0755
            if command -v update-rc.d >/dev/null 2>&1; then
                run update-rc.d "$SERVICE" defaults
            else
                run chkconfig --add "$SERVICE"
            fi
            ;;
        none)
            say "no init system to register with; the daemon is started directly"
            ;;
    esac
}

# A first install replaces whatever daemon runs, also one started by hand.
stop_running_daemon() {
    old=$(running_pid) || return 0
    say "stopping the running $SERVICE (pid $old)"
    "$PROGRAM" --shutdown
    waited=0
    while is_updater "$old"; do
        [ "$waited" -lt "$STOP_WAIT_SECONDS" ] ||
            fail "$SERVICE (pid $old) did not stop within $STOP_WAIT_SECONDS seconds"
        sleep 1
        waited=$((waited + 1))
    done
    say "stopped pid $old"
}

start_daemon_directly() {
    STARTED=yes
    run "$PROGRAM" --daemon
    new=$(running_pid) || fail "no running $SERVICE is named in $PIDFILE after the start"
    say "$SERVICE runs with pid $new"
}

start_service() {
    STARTED=yes
    case $INIT in
        systemd)
            if [ "$MODE" = bounce ]; then
                # This script is the service's main process: a restart that
                # waited for its job would wait for this script to end.
                run systemctl --no-block restart "$UNIT"
            else
                run systemctl restart "$UNIT"
            fi
            ;;
        sysv)
            if [ "$MODE" = bounce ]; then
                run "$INIT_SCRIPT" start
            else
                run "$INIT_SCRIPT" restart
            fi
            ;;
        none)
            start_daemon_directly
            ;;
    esac
}

main() {
    if [ "$#" -lt 2 ] || [ "$#" -gt 3 ]; then
        usage_error "expected 2 or 3 arguments, got $#"
    fi
    FOLDER=$1
    [ "$2" = "$SERVICE" ] || usage_error "this package installs $SERVICE, not '$2'"
    if [ "$#" -eq 3 ]; then
        [ "$3" = bounce ] || usage_error "the third argument can only be 'bounce', not '$3'"
        MODE=bounce
    fi
    [ "$(id -u)" = 0 ] || usage_error "must run as root"
    [ -d "$FOLDER" ] || usage_error "package folder $FOLDER is not a folder"
    say "installing $SERVICE from $FOLDER ($MODE)"

    detect_init
    install_program
    install_logrotate
    register_service
    [ "$MODE" = bounce ] || stop_running_daemon
    start_service
    say "done"
}

main "$@"
