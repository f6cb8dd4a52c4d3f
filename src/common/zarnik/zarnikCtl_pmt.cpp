// The payment lock (WPWRK): the command itself and the decisions around it that the plugins rely on.
#include <string>

#include "common/web/log.h"
#include "common/zarnik/zarnikCtl.h"

namespace zarnik {
namespace ctl {

using zarnik::data::cntlMsgResult;

namespace {

std::string order_prefix(const std::string& id, const std::string& extId) {
  return "Заказ '" + extId + "'" + " ('" + id + "'):";
}

}  // namespace

int zarnikCtl::LockPayment(int trk, const std::string& id, const std::string& extId, cntlMsgResult& res, int& err,
                           int typ) {
  if (_offline(err)) return -1;
  // " Cброс" is written with a Latin capital C, as the operators' log filters expect.
  const std::string info = order_prefix(id, extId) + (typ != 0 ? " Установка" : " Cброс") +
                           (typ == 2 ? " предварительной" : "") + " блокировки для оплаты";
  // _command clears res before the reply: a registration's RES 1 left in it would make a lock that got no
  // answer pass for one that was set.
  return _command("@!WPWRK;TYP=" + std::to_string(typ) + ";TRK=" + std::to_string(trk) + ";\n", info, res, err);
}

int zarnikCtl::_pmt_lock_trk(int trk, int workBusy, int workWplace, const std::string& id, const std::string& extId,
                             int set, cntlMsgResult& res, int drvVer) {
  lineSent = false;
  if (drvVer <= 1) return 1;
  const std::string prefix = order_prefix(id, extId);
  if (set != 0 && workBusy != 0 && workWplace != wplace) {
    WEB_LOG_WARNING(logModule) << prefix << "Уже идет работа с кассой на р.м. N" << workWplace;
    return 0;
  }
  if (!connected) {
    registered = false;
    WEB_LOG_ERROR(logModule) << prefix << "Нет связи с сервером Zarnik";
    return -1;
  }
  zarnik::data::cmdMsgResult_clear(res);
  int code = 0;
  LockPayment(trk, id, extId, res, code, set);
  const int rc = res.RES;
  if (code == 5 || code == 107) {
    WEB_LOG_ERROR(logModule) << prefix << "Ошибка соединения с сервером Zarnik [ err=" << code << ", descr=" << res.TXT
                             << "]";
    return -1;
  }
  if (rc != 1) {
    WEB_LOG_WARNING(logModule) << prefix << "Уже идет работа с этой ТРК" << " [err=" << rc << " tcod=" << res.TCOD
                               << " descr=" << res.TXT << "]";
    return rc;
  }
  if (set != 0) {
    WEB_LOG_INFO(logModule) << prefix << "Установлена блокировка ТРК для оплаты (заказ '" << extId << "')";
  } else {
    WEB_LOG_INFO(logModule) << prefix << "Сброс блокировки ТРК для оплаты";
  }
  return 1;
}

}  // namespace ctl
}  // namespace zarnik
