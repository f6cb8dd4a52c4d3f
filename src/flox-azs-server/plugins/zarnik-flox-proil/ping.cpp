#include "flox-azs-server/plugins/zarnik-flox-proil/ping.h"

#include "flox-azs-server/floxen_server.h"
#include "flox-azs-server/plugins/zarnik-flox-proil/_genUUID.h"
#include "flox-azs-server/plugins/zarnik-flox-proil/zarnikProilPay.h"

namespace floxen {
namespace plug {
namespace proil {

namespace {

shell::snapshot_choices proil_snapshot() {
    shell::snapshot_choices c;
    c.postpaid_order = [](const zarnik::data::trkState_t& rec, int num, const snapshot_rules& rules, int price) {
        nlohmann::json po;
        const std::string id =
            uuid_v3_text(rules.nodeKey + "&" + std::to_string(rec.trannum) + "&" + std::to_string(num));
        if (!id.empty()) {
            po["postpaidId"] = id;
        }
        po["rnn"] = std::to_string(rec.trannum);
        po["volume"] = static_cast<long long>(rec.volume);
        po["cost"] = static_cast<long long>(rec.amount);
        po["product"] = nlohmann::json{{"code", rec.prodCode}, {"price", price}};
        return po;
    };
    return c;
}

}  // namespace

nlohmann::json snapshot(const zarnik::data::acfg_data& cfg, const std::string& columnId, const snapshot_rules& rules,
                        const record_fn& record) {
    return shell::snapshot(cfg, columnId, rules, record, proil_snapshot());
}

ping::ping(zarnikProilPay& plugin) : shell::pingApp(plugin), proil(plugin) {}

void ping::get_ping() {
    shell::ping_choices c;
    c.snapshot = proil_snapshot();
    c.postpaid = proil.server.ctl.all_postpay_allow() && proil.postpay_allow();
    c.language_headers = true;
    shell::serve_snapshot(*this, proil, c);
}

}  // namespace proil
}  // namespace plug
}  // namespace floxen
