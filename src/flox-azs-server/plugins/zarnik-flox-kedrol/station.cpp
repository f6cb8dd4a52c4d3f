/*
 * Gives the shared station pages Kedrol's texts and headers through one choices object that all
 * station objects use.
 */
#include "flox-azs-server/plugins/zarnik-flox-kedrol/station.h"

#include "flox-azs-server/plugins/zarnik-flox-kedrol/zarnikKedrolPay.h"

namespace floxen {
namespace plug {
namespace kedrol {

const shell::station_choices& station_choices() {
    // Built on the first call, which the language makes thread-safe, and kept until the program
    // ends, so the returned reference stays valid.
    static const shell::station_choices c = [] {
        shell::station_choices k;
        k.prices_block_text = "Ошибка получения данных конфигурации";
        k.content_type = "application/json; charset=utf-8";
        k.content_language = "ru";
        return k;
    }();
    return c;
}

station::station(zarnikKedrolPay& plugin) : shell::stationApp(plugin, station_choices()) {}

}  // namespace kedrol
}  // namespace plug
}  // namespace floxen
