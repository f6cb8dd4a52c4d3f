# The E100 Neo walk: one prepaid order on dispenser 2 of the emulator's built-in station (АИ-92, product code
# 92, at 52.10; payment kind 11, the mobile app) with the provider's callback token, from the intake to the
# provider's completion report. The plugin's baseurl is the fake provider (walk_provider records what it
# receives). See demo-walk.sh.

# The provider's own key: the first of the four keys a request carries, and the key of its reports.
walk_e100neo_appkey=DEMO-E100-APP

walk_e100neo_ready() {
  curl -sS -m 10 "$walk_server/api/_e100neo/ping?apikey=$walk_e100neo_appkey,$plugin_proxy,$node_key,$plugin_key&columnId=2" \
    2>/dev/null | jq -e 'any(.columns[]; . != null and .number == 2 and .status == "ready")' >/dev/null 2>&1
}

walk_e100neo() {
  local litres=5
  local id="DEMO-E100-ID-$RANDOM$RANDOM" orderid="DEMO-E100-ORDER-$RANDOM$RANDOM"
  local query="?apikey=$walk_e100neo_appkey,$plugin_proxy,$node_key,$plugin_key"
  local order
  order=$(jq -cn --arg id "$id" --arg orderid "$orderid" --argjson vol "$litres" \
    '{appName: "E100NEO", id: $id, orderid: $orderid, token: "DEMO-TOKEN", cbAuthToken: "DEMO-CB-TOKEN",
      trk: 2, prodcod: 92, paycod: 11, price: 52.1, vol: $vol}')

  walk_say "E100NEO: a prepaid order of $litres l on dispenser 2 (order $orderid)"
  walk_wait 30 "ready dispenser 2 on /api/_e100neo/ping" walk_e100neo_ready || return 1
  local seen
  seen=$(provider_count)

  walk_request "E100NEO intake" POST "/api/_e100neo/order$query" "$order"
  walk_expect 200 HTTP=200 msg="Заказ зарегистрирован" postpay=false || return 1
  walk_request "E100NEO execution" POST "/api/_e100neo/order/fueling$query" "$order"
  walk_expect 200 HTTP=200 msg="Команда на запуск/оплату ТРК принята" || return 1

  walk_say "E100NEO: fuelling; waiting for the completion report"
  local final='(.target | test("^/refueling/cb/(complete|canceled)[?]"))'
  walk_wait 60 "completion or cancellation report at the provider" provider_has "$seen" "$final" || {
    provider_show "$seen"
    return 1
  }
  provider_show "$seen"

  # What the provider must have seen: volume reports, then the completion of this order with the whole
  # volume and the amount at the order's price, each under its own key with the callback token, and no
  # cancellation.
  local verdict
  verdict=$(provider_since "$seen" | jq -rs --arg id "$id" --arg key "$walk_e100neo_appkey" \
    --arg vol "$litres.000000" --arg sum "260.500000" '
    (map(.target | test("^/refueling/cb/complete[?]")) | index(true)) as $done
    | (if $done == null then null else (.[$done].body | try fromjson catch null) end) as $b
    | if any(.[]; .target | test("^/refueling/cb/canceled[?]")) then "the order was cancelled"
      elif $done == null then "no completion report"
      elif ([.[:$done][] | select(.target | test("^/refueling/cb/volume[?]"))] | length) == 0
        then "no volume report before the completion"
      elif any(.[]; .target | test("[?&]apikey=" + $key + "(&|$)") | not)
        then "a report without the provider key " + $key
      elif any(.[]; (.body | try fromjson catch {}) | .cbAuthToken != "DEMO-CB-TOKEN")
        then "a report without the callback token"
      elif ($b | type) != "object" then "the completion body is not a JSON object"
      elif $b.id != $id or $b.ordStatus != "processed" or $b.volcompleted != $vol or $b.sum != $sum
        then "the completion reports id \($b.id), ordStatus \($b.ordStatus), volcompleted \($b.volcompleted), sum \($b.sum); expected \($id), processed, \($vol), \($sum)"
      else "ok" end')
  [ "$verdict" = ok ] || walk_failed "E100NEO: $verdict" || return 1
  walk_say "E100NEO: the order is completed and reported"
}
