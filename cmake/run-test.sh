#!/bin/sh
# Runs one test executable with a fresh, private HOME and XDG folders.
# usage: run-test.sh HOME_DIR EXECUTABLE [ARGS...]
home=$1
shift
rm -rf "$home"
mkdir -p "$home/.config" "$home/.local/share" "$home/.cache" "$home/run"
chmod 700 "$home/run"
# The update check at start-up must never reach the internet from a test: a loopback port that
# refuses at once, unless a test names its own server.
VELMORA_UPDATE_SERVER=${VELMORA_UPDATE_SERVER:-ftp://127.0.0.1:1/} \
HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share \
XDG_CACHE_HOME=$home/.cache XDG_RUNTIME_DIR=$home/run QT_QPA_PLATFORM=offscreen \
exec "$@"
