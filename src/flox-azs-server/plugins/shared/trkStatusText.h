// The Russian description of a dispenser state code, as the payment plugins show it to providers and
// operators. Stateless; safe on any thread.
#pragma once

#include <string>

namespace floxen {
namespace plug {
namespace shell {

// The description of a dispenser state 0..16 ("Нет связи с контроллером управления ТРК" .. "ТРК
// заблокирована"); "Статус ТРК неизвестен" for any other.
std::string getTrkStatusMsg(int state);

}  // namespace shell
}  // namespace plug
}  // namespace floxen
