// The station sub-application shared by the payment plugins: under "<mount>/station", "/prices" and "/config"
// answer the station's price list and dispenser configuration (without "Hand") behind the plugin's
// credential check; the bare path answers 412. A plugin with its own data handlers overrides get_prices and
// get_config and keeps the routes. One request at a time per object; it only reads the plugin and the server.
#pragma once

#include "common/web/application.h"
#include "flox-azs-server/plugins/shared/credentials.h"
#include "flox-azs-server/plugins/shared/pluginBase.h"

namespace floxen {
namespace plug {
namespace shell {

// What a plugin chooses for its station pages: refusal texts and the headers of the document answer.
struct station_choices {
    // Texts of the body and credential refusals. Borrowed; must outlive the sub-application.
    const credential_rules* rules = &reference_rules(endpoint::station);
    // 404 texts when the configuration block cannot be read, for the prices and the configuration page.
    const char* prices_block_text = "Ошибка получения данных по ценам";
    const char* config_block_text = "Ошибка получения данных конфигурации";
    // Content-Type of the document; Content-Language when not null.
    const char* content_type = "application/json";
    const char* content_language = nullptr;
};

class stationApp : public web::application {
public:
    // Routes "" -> default_response, "/prices" -> get_prices, "/config" -> get_config (URL names "prices",
    // "config"), all methods. `rules` names the texts of the body and credential refusals.
    stationApp(pluginBase& plugin, const credential_rules& rules = reference_rules(endpoint::station));
    // The same routes with every choice of `choices`.
    stationApp(pluginBase& plugin, const station_choices& choices);

    // 412, no body.
    virtual void default_response();
    // POST with a JSON body holding appName (and the keys, or the keys in the query apikey). 200 with the
    // document; 500 body not JSON or Zarnik server unreachable; 412 no body; 407 appName or keys; 404 the
    // configuration block could not be read. Refusals carry no body and are logged at error level.
    virtual void get_prices();
    virtual void get_config();

protected:
    // The frame both handlers share.
    void serve(bool prices);

    pluginBase& plugin;
    const station_choices choices;
    const credential_rules& rules;
};

}  // namespace shell
}  // namespace plug
}  // namespace floxen
