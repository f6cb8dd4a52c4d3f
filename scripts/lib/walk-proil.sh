# The PROIL walk: one prepaid order on dispenser 1 of the emulator's built-in station (АИ-92, product code 92,
# at 52.10; payment kind 11, the mobile app), from the intake to the provider's completion report. The
# plugin's baseurl is the fake provider (walk_provider records what it receives). See demo-walk.sh.

# The provider's own key: the first of the four keys a request carries, and the key of its callbacks.
walk_proil_appkey=DEMO-APP

walk_proil_ready() {
  curl -sS -m 10 "$walk_server/api/_proil/ping?apikey=$walk_proil_appkey,$plugin_proxy,$node_key&columnId=1" \
    2>/dev/null | jq -e '.columns[0].status == "ready"' >/dev/null 2>&1
}

walk_proil() {
  local litres=10
  local id="DEMO-ID-$RANDOM$RANDOM" orderid="DEMO-ORDER-$RANDOM$RANDOM"
  local query="?apikey=$walk_proil_appkey,$plugin_proxy,$node_key,$plugin_key"
  local order
  order=$(jq -cn --arg id "$id" --arg orderid "$orderid" --argjson vol "$litres" \
    '{appName: "PROIL", id: $id, orderid: $orderid, token: "DEMO-TOKEN", trk: 1, prodcod: 92, paycod: 11,
      price: 52.1, vol: $vol}')

  walk_say "PROIL: a prepaid order of $litres l on dispenser 1 (order $orderid)"
  walk_wait 30 "ready dispenser 1 on /api/_proil/ping" walk_proil_ready || return 1
  local seen
  seen=$(provider_count)

  walk_request "PROIL intake" POST "/api/_proil/order$query" "$order"
  walk_expect 200 ordStatus=accepted msg="Заказ зарегистрирован" postpay=false || return 1
  walk_request "PROIL execution" POST "/api/_proil/order/fueling$query" "$order"
  walk_expect 200 ordStatus=prepared HTTP=200 || return 1

  walk_say "PROIL: fuelling; waiting for the completion report"
  local final='(.target | test("^/orders/cb/(complete|cancel)[?]"))'
  walk_wait 60 "completion or cancellation report at the provider" provider_has "$seen" "$final" || {
    provider_show "$seen"
    return 1
  }
  provider_show "$seen"

  # What the provider must have seen: volume reports, then the completion of this order with the whole
  # volume, each under its own key, and no cancellation.
  local verdict
  verdict=$(provider_since "$seen" | jq -rs --arg id "$id" --arg key "$walk_proil_appkey" --arg vol "$litres.000000" '
    (map(.target | test("^/orders/cb/complete[?]")) | index(true)) as $done
    | (if $done == null then null else (.[$done].body | try fromjson catch null) end) as $b
    | if any(.[]; .target | test("^/orders/cb/cancel[?]")) then "the order was cancelled"
      elif $done == null then "no completion report"
      elif ([.[:$done][] | select(.target | test("^/orders/cb/volume[?]"))] | length) == 0
        then "no volume report before the completion"
      elif any(.[]; .target | test("[?&]apikey=" + $key + "(&|$)") | not)
        then "a report without the provider key " + $key
      elif ($b | type) != "object" then "the completion body is not a JSON object"
      elif $b.id != $id or $b.ordStatus != "completed" or $b.volcompleted != $vol
        then "the completion reports id \($b.id), ordStatus \($b.ordStatus), volcompleted \($b.volcompleted); expected \($id), completed, \($vol)"
      else "ok" end')
  [ "$verdict" = ok ] || walk_failed "PROIL: $verdict" || return 1
  walk_say "PROIL: the order is completed and reported"
}
