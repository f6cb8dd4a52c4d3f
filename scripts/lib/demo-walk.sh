# What the demo's walks share. A walk drives one order of one payment plugin through the running station the
# way a provider would and checks every answer on the way; it returns non-zero at the first answer that is not
# what it should be, after printing it. A plugin's walk is the function walk_<api name in lower case, - as _>
# in scripts/lib/walk-<api name in lower case>.sh; the demo runs the walk of every plugin the build produced.
#
# Source this file, then set:
#   walk_server     the server's base URL (http://127.0.0.1:PORT)
#   walk_provider   the fake provider's record file (one JSON line per request: method, target, body)
#   walk_server_pid the server's process id (a wait gives up as soon as the server has ended)
# The demo's keys are node_key, plugin_key and plugin_proxy (set by the demo).

walk_say() { echo "walk: $*"; }

# walk_failed TEXT...: says that the walk failed and why; returns 1.
walk_failed() {
  echo "walk: FAILED: $*"
  return 1
}

# walk_request NAME METHOD TARGET [BODY]: sends a request to the server and prints its answer; the answer is
# then in walk_status (000 when none came) and walk_body.
walk_request() {
  local name=$1 method=$2 target=$3 body=${4-}
  local out
  out=$(mktemp)
  local args=(-sS -m 60 -o "$out" -w '%{http_code}' -X "$method")
  if [ -n "$body" ]; then args+=(-H 'Content-Type: application/json' --data-binary "$body"); fi
  walk_status=$(curl "${args[@]}" "$walk_server$target" 2>>"$out") || true
  walk_body=$(cat "$out")
  rm -f "$out"
  echo "walk: $name: $method ${target%%\?*}"
  if [ -n "$body" ]; then echo "        sent     $body"; fi
  echo "        answer   HTTP $walk_status $walk_body"
}

# walk_expect STATUS [MEMBER=VALUE]...: the last answer has HTTP status STATUS and a JSON object whose
# members have these values (strings as they are, other values as JSON text: postpay=false, HTTP=200).
walk_expect() {
  local want_status=$1
  shift
  local wrong=()
  [ "$walk_status" = "$want_status" ] || wrong+=("HTTP status $walk_status, expected $want_status")
  if ! jq -e 'type == "object"' >/dev/null 2>&1 <<<"$walk_body"; then
    wrong+=("the answer is not a JSON object")
  else
    local pair key want got
    for pair in "$@"; do
      key=${pair%%=*}
      want=${pair#*=}
      got=$(jq -r --arg k "$key" 'if has($k) then .[$k] | tostring else "(absent)" end' <<<"$walk_body")
      [ "$got" = "$want" ] || wrong+=("$key is '$got', expected '$want'")
    done
  fi
  [ ${#wrong[@]} -eq 0 ] && return 0
  local w
  for w in "${wrong[@]}"; do echo "walk:   $w"; done
  walk_failed "the answer is not what it should be"
}

# walk_wait SECONDS WHAT COMMAND...: runs COMMAND every half second until it succeeds; fails after SECONDS,
# or at once when the server has ended.
walk_wait() {
  local seconds=$1 what=$2
  shift 2
  local i
  for (( i = 0; i < seconds * 2; i++ )); do
    "$@" && return 0
    kill -0 "$walk_server_pid" 2>/dev/null || walk_failed "the server ended while waiting for $what" || return 1
    sleep 0.5
  done
  walk_failed "no $what within $seconds s"
}

# provider_count: how many requests the provider has received so far.
provider_count() {
  if [ -f "$walk_provider" ]; then wc -l <"$walk_provider"; else echo 0; fi
}

# provider_since N: the requests after the first N, one JSON line each.
provider_since() {
  [ -f "$walk_provider" ] && tail -n +"$(( $1 + 1 ))" "$walk_provider"
  return 0
}

# provider_has N JQ_CONDITION: a request after the first N meets the condition (on method, target, body).
provider_has() {
  provider_since "$1" | jq -e -s "any(.[]; $2)" >/dev/null 2>&1
}

# provider_show N: prints the requests after the first N, the target percent-decoded for reading.
provider_show() {
  local line target
  echo "walk: the provider received:"
  [ "$(provider_count)" -gt "$1" ] || echo "        nothing"
  provider_since "$1" | while IFS= read -r line; do
    target=$(jq -r '.target' <<<"$line")
    target=${target//\\/\\\\}
    printf '        %s %b\n' "$(jq -r '.method' <<<"$line")" "${target//%/\\x}"
    echo "                 $(jq -r '.body' <<<"$line")"
  done
}
