// The station documents: the price list and the dispenser configuration built from the Zarnik server's
// configuration block, as the server's /station pages serve them and the payment plugins hand them to
// providers (the plugins resolve these functions from the server process). Pure functions, safe from any thread.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "common/zarnik/zarnikData.h"

namespace floxen {

// [{"Price": PRICE / 100.0, "Product": COD, "ProdName": NAME (left out when empty), "Id", "Date", "DateUTC",
// "TimeUTC"}] per product record, in block order. ts: the request time (seconds since the epoch with fraction).
nlohmann::json prices_document(const zarnik::data::acfg_data& cfg, const std::string& nodeKey, double ts);

// {"Columns": {"<NUM>": {"Fuels": [hose...]}}, "Id", "Date", "DateUTC", "TimeUTC"}. A hose: "Product" and
// "ProdName" (left out when empty) of the product at position prod, only when 0 <= prod < products; "Tank";
// and "Hand" (the hose number) only when with_hand. A later dispenser with the same NUM replaces the earlier.
nlohmann::json config_document(const zarnik::data::acfg_data& cfg, const std::string& nodeKey, double ts,
                               bool with_hand);

// Adds "Date" (local "%Y%m%d%H%M%S" of the whole seconds), "DateUTC" (UTC with milliseconds) and "TimeUTC"
// (seconds with six decimals) of ts to the object o.
void put_request_times(nlohmann::json& o, double ts);

}  // namespace floxen
