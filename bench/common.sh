# Sourced by the bench scripts.

# expand_list "0-3,8" prints "0 1 2 3 8".
expand_list() {
  local part out=()
  IFS=, read -ra parts <<<"$1"
  for part in "${parts[@]}"; do
    if [[ $part == *-* ]]; then out+=($(seq "${part%-*}" "${part#*-}")); else out+=("$part"); fi
  done
  echo "${out[@]}"
}

# The CPUs this process may run on (its affinity mask), one per element.
read -ra CPUS <<<"$(expand_list "$(awk '/^Cpus_allowed_list/ {print $2}' /proc/self/status)")"
#
# listening_port LOG PID: waits (up to 10 s) for the counter of PID to log
# "listening on 127.0.0.1:PORT" in LOG, and prints PORT. Fails, showing the
# log, when the counter ended or never said so.
listening_port() {
  local log=$1 pid=$2 port
  for _ in $(seq 100); do
    port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$log" | head -1)
    if [ -n "$port" ]; then
      echo "$port"
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "the counter did not start:" >&2
  cat "$log" >&2
  return 1
}
