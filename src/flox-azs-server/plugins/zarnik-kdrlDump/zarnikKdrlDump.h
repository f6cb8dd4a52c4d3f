// The station data-dump plugin object (libkdrlDump): the plugin shell under the API name "KDRLDUMP" with one
// sub-application, batch, under the mount path (by default /api/_kdrldump), whose endpoint runs an
// authenticated caller's query against the process database. It neither talks to the Zarnik server nor
// touches the dispenser-state segment. Read-only after construction: handlers on any worker thread read its
// settings without a lock.
#pragma once

#include "flox-azs-server/plugins/shared/pluginBase.h"

namespace floxen {
namespace plug {
namespace kdrl {

extern const char* const kApiName;      // "KDRLDUMP"
extern const char* const kDescription;  // "KDRL (Получение потоковых данных с АЗС)"
// Seconds a dump query may run when "KDRLDUMP.query_timeout" is missing or not above 0.
constexpr int kDefaultQueryTimeout = 30;

class zarnikKdrlDump : public shell::pluginBase {
public:
    // Reads "key", "proxykey", "baseurl" and "query_timeout" of the object "KDRLDUMP" of `settings` (texts
    // as texts, numbers as their decimal text, anything else empty) and attaches batch under "/batch".
    // Never fails on settings: without them every request is refused.
    zarnikKdrlDump(floxen::floxen_server& server, floxen::sender::FloxSender& sender,
                   floxen::jobs::FloxJobber& jobber, web::service& service, nlohmann::json& settings);
    ~zarnikKdrlDump() override;

    // Seconds a dump query may run before the database cancels it (always above 0).
    int query_timeout() const { return queryTimeout_; }

private:
    int queryTimeout_ = kDefaultQueryTimeout;
};

}  // namespace kdrl
}  // namespace plug
}  // namespace floxen
