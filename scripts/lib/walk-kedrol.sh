# The Kedrol walk: one prepaid order on dispenser 1 of the emulator's built-in station (АИ-92, product code
# 92, at 52.10; payment kind 11), from the intake to the provider's completion report, through the first
# Kedrol build (/api/_kedrol). The plugin's baseurl is the fake provider (walk_provider records what it
# receives). See demo-walk.sh.

# The provider's own key: the first of the four keys a request carries.
walk_kedrol_appkey=DEMO-KEDROL-APP

walk_kedrol_ready() {
  curl -sS -m 10 "$walk_server/api/_kedrol/ping?apikey=$walk_kedrol_appkey,$plugin_proxy,$node_key,$plugin_key&columnId=1" \
    2>/dev/null | jq -e '.Status == "Free"' >/dev/null 2>&1
}

walk_kedrol() {
  local litres=5
  local id="DEMO-KID-$RANDOM$RANDOM" orderid="DEMO-KORDER-$RANDOM$RANDOM"
  local query="?apikey=$walk_kedrol_appkey,$plugin_proxy,$node_key,$plugin_key"
  local order
  order=$(jq -cn --arg id "$id" --arg orderid "$orderid" --argjson vol "$litres" \
    '{appName: "KEDROL", id: $id, orderid: $orderid, token: "DEMO-TOKEN", trk: 1, prodcod: 92, paycod: 11,
      price: 52.1, vol: $vol}')

  walk_say "KEDROL: a prepaid order of $litres l on dispenser 1 (order $orderid)"
  walk_wait 30 "free dispenser 1 on /api/_kedrol/ping" walk_kedrol_ready || return 1
  local seen
  seen=$(provider_count)

  walk_request "KEDROL intake" POST "/api/_kedrol/order$query" "$order"
  walk_expect 200 msg="Заказ зарегистрирован" postpay=false HTTP=200 || return 1
  walk_request "KEDROL execution" POST "/api/_kedrol/order/fueling$query" "$order"
  walk_expect 200 msg="Команда на запуск/оплату ТРК принята" HTTP=200 || return 1

  walk_say "KEDROL: fuelling; waiting for the completion report"
  local final='(.target | test("^/order/(completed|canceled)[?]"))'
  walk_wait 60 "completion or cancellation report at the provider" provider_has "$seen" "$final" || {
    provider_show "$seen"
    return 1
  }
  provider_show "$seen"

  # What the provider must have seen: volume reports, then the completion of this order with the whole
  # volume and its time to live, each under the provider's key, and no cancellation.
  local verdict
  verdict=$(provider_since "$seen" | jq -rs --arg id "$id" --arg key "$walk_kedrol_appkey" --arg vol "$litres.000000" '
    (map(.target | test("^/order/completed[?]")) | index(true)) as $done
    | (if $done == null then null else (.[$done].body | try fromjson catch null) end) as $b
    | if any(.[]; .target | test("^/order/canceled[?]")) then "the order was cancelled"
      elif $done == null then "no completion report"
      elif ([.[:$done][] | select(.target | test("^/order/volume[?]"))] | length) == 0
        then "no volume report before the completion"
      elif any(.[]; .target | test("[?&]apikey=" + $key + "(&|$)") | not)
        then "a report without the provider key " + $key
      elif ($b | type) != "object" then "the completion body is not a JSON object"
      elif $b.id != $id or $b.volcompleted != $vol or ($b.TimeTTL | type) != "number"
        then "the completion reports id \($b.id), volcompleted \($b.volcompleted), TimeTTL \($b.TimeTTL); expected \($id), \($vol), a time"
      else "ok" end')
  [ "$verdict" = ok ] || walk_failed "KEDROL: $verdict" || return 1
  walk_say "KEDROL: the order is completed and reported"
}
