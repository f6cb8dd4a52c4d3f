// The controller commands of one dispenser or price: their argument checks and request lines.
#include <climits>
#include <cmath>
#include <string>

#include "common/web/log.h"
#include "common/zarnik/zarnikCtl.h"

namespace zarnik {
namespace ctl {

using zarnik::data::cntlMsgResult;

namespace {

// Both ends count: 1 and 32 pass, 0 and 33 are refused.
bool valid_trk(int n) { return n >= 1 && n <= 32; }

// v x factor rounded half away from zero, when that is a finite value that fits a 32-bit int.
bool scaled_int32(double v, double factor, int& out) {
  // Rounding rather than truncating keeps a product that falls just below a whole number from
  // losing a unit: 56.789 x 100 gives 5678.9 and is sent as 5679.
  const double s = std::round(v * factor);
  // The range is tested while the value is still a double, because converting a double that does
  // not fit an int is undefined behaviour. NaN and infinity fail the isfinite test, and out keeps
  // its old value on every refusal.
  if (!std::isfinite(s) || s < static_cast<double>(INT32_MIN) || s > static_cast<double>(INT32_MAX)) return false;
  out = static_cast<int>(s);
  return true;
}

}  // namespace

// Every command starts here, so lineSent is cleared before any check can refuse the command; a
// refusal then never leaves the flag of an earlier line standing.
bool zarnikCtl::_offline(int& err, const char* say) {
  lineSent = false;
  return _not_connected(err, say);
}

// Leaves lineSent alone, which lets _readBlock use it after a command line has gone out. Dropping
// registered makes the next command after a reconnect register the workplace again. A null say
// makes the refusal silent: the caller learns of it through err alone.
bool zarnikCtl::_not_connected(int& err, const char* say) {
  if (connected) return false;
  if (say != nullptr) WEB_LOG_ERROR(logModule) << say;
  registered = false;
  err = 107;
  return true;
}

// Refuses with err 22, which keeps a bad argument apart from the 5 and 107 that _pmt_lock_trk
// reports as a connection failure.
bool zarnikCtl::_bad_trk(int n, int& err, const char* say) {
  if (valid_trk(n)) return false;
  if (say != nullptr) WEB_LOG_ERROR(logModule) << say;
  err = 22;
  return true;
}

// Called by _command when the workplace is not registered yet. Any result other than 1 leaves
// registered as it was, so the next command tries the registration again.
int zarnikCtl::register_wrkplace(cntlMsgResult& res, int& err) {
  if (_offline(err)) return -1;
  const std::string line = "@!REGM;NUM=" + std::to_string(wplace) + ";TYP=" + std::to_string(wplace_typ) + ";\n";
  WEB_LOG_INFO(logModule) << "Регистрация рабочего места";
  if (_sendCommand(line) != 0) {
    err = 5;
    return -1;
  }
  // Judged on this reply alone: a RES 1 left in res by an earlier command must not count.
  zarnik::data::cmdMsgResult_clear(res);
  const int rc = _readResult(res, err);
  if (rc == 1) registered = true;
  return rc;
}

// Common path of the single-reply commands: register if needed, send the line, read one reply. The
// registration shares res and err with the command, so when it fails they describe the
// registration. After a failed send res may still hold the registration's reply; go by the -1 and
// err 5, not by res.
int zarnikCtl::_command(const std::string& line, const std::string& info, cntlMsgResult& res, int& err) {
  if (!registered && register_wrkplace(res, err) != 1) {
    lineSent = false;  // the registration's line went, not the command's
    WEB_LOG_ERROR(logModule) << "Ошибка регистрации рабочего места";
    return -1;
  }
  WEB_LOG_INFO(logModule) << info;
  if (_sendCommand(line) != 0) {
    err = 5;
    return -1;
  }
  zarnik::data::cmdMsgResult_clear(res);
  return _readResult(res, err);
}

int zarnikCtl::get_price(cntlMsgResult& res, int& err, int prd, int pmt) {
  if (_offline(err)) return -1;
  return _command("@!GETPRS;PRD=" + std::to_string(prd) + ";PMT=" + std::to_string(pmt) + ";\n",
                  "Получение текущей цены на топливо", res, err);
}

// PWORK serves three calls told apart by TYP: 0 checks here, 1 reserves in reserve_trk and 2
// releases in release_trk.
int zarnikCtl::check_trk(int n, cntlMsgResult& res, int& err) {
  if (_offline(err)) return -1;
  return _command("@!PWORK;NUM=" + std::to_string(n) + ";TYP=0;\n", "Проверка доступности ТРК", res, err);
}

int zarnikCtl::test_lock_trk(int n, const std::string& /*order*/, cntlMsgResult& res, int& err) {
  if (_offline(err)) return -1;
  if (_bad_trk(n, err)) return -1;
  return _command("@!TSTBD;NUM=" + std::to_string(n) + "\n", "Проверка и сброс состояния ТРК Занята", res, err);
}

int zarnikCtl::change_pmt(int n, const std::string& /*order*/, cntlMsgResult& res, int& err, int pmt) {
  if (_offline(err)) return -1;
  return _command("@!CHPMT;NUM=" + std::to_string(n) + ";PMT=" + std::to_string(pmt) + ";\n", "Смена вида оплаты",
                  res, err);
}

int zarnikCtl::reserve_trk(int n, cntlMsgResult& res, int& err, int prd, int pmt) {
  if (_offline(err)) return -1;
  if (_bad_trk(n, err)) return -1;
  return _command("@!PWORK;NUM=" + std::to_string(n) + ";TYP=1;PRD=" + std::to_string(prd) +
                      ";PMT=" + std::to_string(pmt) + ";\n",
                  "Резервирование ТРК", res, err);
}

int zarnikCtl::print_virt(int n, const std::string& /*order*/, cntlMsgResult& res, int& err) {
  if (_offline(err)) return -1;
  if (_bad_trk(n, err)) return -1;
  return _command("@!PRNQ;NUM=" + std::to_string(n) + ";TYP=5;\n", "Расчет, печать чека", res, err);
}

int zarnikCtl::release_trk(int n, const std::string& /*order*/, cntlMsgResult& res, int& err) {
  if (_offline(err)) return -1;
  if (_bad_trk(n, err)) return -1;
  return _command("@!PWORK;NUM=" + std::to_string(n) + ";TYP=2;\n", "Освобождение ТРК", res, err);
}

// Starts the dispenser, so every argument check comes before _command: a refused order sends
// nothing, not even a registration. The order id is not part of the line.
int zarnikCtl::start_order_trk(int n, const std::string& /*order*/, cntlMsgResult& res, int& err, int prd, int pmt,
                               double vol, double mny, double prs, int typ) {
  if (_offline(err, "Нет связи с сервером Zarnik")) return -1;
  if (_bad_trk(n, err, "ТРК за пределом допустимых значений")) return -1;
  if (pmt < 0) {
    WEB_LOG_ERROR(logModule) << "Не указан вид оплаты";
    err = 22;
    return -1;
  }
  int V = 0, P = 0, M = 0;
  // The line carries whole numbers: volume in thousandths, price and sum in hundredths. For 20.5 l
  // at 56.78 with a sum of 1163.99 it reads VOL=20500, PRS=5678, MNY=116399. One value that does
  // not fit refuses the whole order.
  if (!scaled_int32(vol, 1000.0, V) || !scaled_int32(prs, 100.0, P) || !scaled_int32(mny, 100.0, M)) {
    WEB_LOG_ERROR(logModule) << "Недопустимые объем, цена или сумма заказа для ТРК " << n << " (объем " << vol
                             << " л, цена " << prs << ", сумма " << mny << "): пуск ТРК не выполняется";
    err = 22;
    return -1;
  }
  return _command("@!PSET;NUM=" + std::to_string(n) + ";PRD=" + std::to_string(prd) + ";PMT=" + std::to_string(pmt) +
                      ";TYP=" + std::to_string(typ) + ";VOL=" + std::to_string(V) + ";PRS=" + std::to_string(P) +
                      ";MNY=" + std::to_string(M) + ";\n",
                  "Передача заказа в ТРК (пуск ТРК)", res, err);
}

// Goes through _command like the rest, so on an unregistered workplace the registration is sent
// first, and if that fails the stop line is not sent.
int zarnikCtl::stop_trk(int n, const std::string& /*order*/, cntlMsgResult& res, int& err) {
  if (_offline(err, "Нет связи с сервером Zarnik")) return -1;
  if (_bad_trk(n, err, "ТРК за пределом допустимых значений")) return -1;
  return _command("@!STOP;NUM=" + std::to_string(n) + ";\n", "Остановка ТРК", res, err);
}

}  // namespace ctl
}  // namespace zarnik
