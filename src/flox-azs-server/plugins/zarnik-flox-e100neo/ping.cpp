/*
 * Supplies the E100-specific part of the station snapshot: a request goes from get_ping() to the
 * shared serve_snapshot(), which receives the choices prepared by e100_snapshot() and completed
 * with the plugin's settings.
 */
#include "flox-azs-server/plugins/zarnik-flox-e100neo/ping.h"

#include <string>

#include "flox-azs-server/plugins/zarnik-flox-e100neo/zarnikE100NeoPay.h"

namespace floxen {
namespace plug {
namespace e100neo {

shell::snapshot_choices e100_snapshot() {
    shell::snapshot_choices c;
    c.availability = true;
    // The price comes from the caller, not from the record. Transaction 1234 becomes the text
    // "1234", while volume and cost stay JSON numbers, any fraction cut off.
    c.postpaid_order = [](const zarnik::data::trkState_t& rec, int, const shell::snapshot_rules&, int price) {
        return nlohmann::json{{"postpaidId", std::to_string(rec.trannum)},
                              {"volume", static_cast<long long>(rec.volume)},
                              {"cost", static_cast<long long>(rec.amount)},
                              {"product", {{"code", rec.prodCode}, {"price", price}}}};
    };
    return c;
}

ping::ping(zarnikE100NeoPay& plugin) : shell::pingApp(plugin), e100(plugin) {}

void ping::get_ping() {
    shell::ping_choices c;
    c.snapshot = e100_snapshot();
    c.postpaid = e100.postpay_allow();
    c.check_api_key = true;
    shell::serve_snapshot(*this, e100, c);
}

}  // namespace e100neo
}  // namespace plug
}  // namespace floxen
