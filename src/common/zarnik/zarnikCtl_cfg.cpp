// The station configuration (ACFG) and price (APRS) blocks: one reply line of the command, then section
// lines ("{PROD}") and record lines ("NUM=...") up to "{END}".
//
// A block counts only when it is whole: a first line that answers another command, or a block cut off
// before "{END}" (time-out, closed link, over-long line), is a failure, never an empty or a partial
// configuration that a provider would take for the station's.
#include <string>

#include "common/web/log.h"
#include "common/zarnik/zarnikCtl.h"

namespace zarnik {
namespace ctl {

using zarnik::data::acfg_data;

namespace {

// A line that the whole of the ECMAScript expression "^\{.*\}$" matches: "{", then characters that are not
// line terminators, then "}". Tested by hand because std::regex recurses per character and a long line from
// the server could exhaust the stack.
bool is_section_line(const std::string& line) {
  if (line.size() < 2 || line.front() != '{' || line.back() != '}') return false;
  return line.find_first_of("\r\n") == std::string::npos;
}

enum class section { none, prod, paym, tank, pump, prices, other };

section section_of(const std::string& line, bool prices) {
  if (prices) return line == "{PRICES}" ? section::prices : section::other;
  if (line == "{PROD}") return section::prod;
  if (line == "{PAYM}") return section::paym;
  if (line == "{TANK}") return section::tank;
  if (line == "{PUMP}") return section::pump;
  return section::other;
}

}  // namespace

int zarnikCtl::getAzsCfg(acfg_data& cfg, int& err) {
  if (_offline(err)) return -1;
  WEB_LOG_INFO(logModule) << "Запрос конфигурации АЗС";
  if (_sendCommand("@!ACFG\n") != 0) {
    err = 5;
    return -1;
  }
  return _readCfBlock(cfg, err) == 0 ? 0 : -1;
}

int zarnikCtl::getAzsPrs(acfg_data& cfg, int& err) {
  if (_offline(err)) return -1;
  WEB_LOG_INFO(logModule) << "Запрос цен АЗС";
  if (_sendCommand("@!APRS\n") != 0) {
    err = 5;
    return -1;
  }
  return _readPriceBlock(cfg, err) == 0 ? 0 : -1;
}

int zarnikCtl::_readCfBlock(acfg_data& cfg, int& err) { return _readBlock(false, cfg, err); }

int zarnikCtl::_readPriceBlock(acfg_data& cfg, int& err) { return _readBlock(true, cfg, err); }

int zarnikCtl::_readBlock(bool prices, acfg_data& cfg, int& err) {
  if (_not_connected(err, "Отсутсвует соединение с сокетом")) return -1;
  const char* const command = prices ? "APRS" : "ACFG";
  err = 0;
  int result = -1;
  bool expecting_reply = true;
  bool ended = false;
  section current = section::none;
  for (;;) {
    const std::string line = _readReplyLine(err);
    if (line.empty()) break;

    if (expecting_reply) {
      zarnik::data::cntlMsgResult res;
      if (zarnik::data::parse_to_cntlres(line, res) < 0) {
        WEB_LOG_ERROR(logModule) << "Ответ сервера Zarnik не разобран [" << line << "]";
        err = 5;
        break;
      }
      if (res.Cmd != command) {
        WEB_LOG_ERROR(logModule) << "Ошибка получения конфигурации : " << res.TXT << " (" << res.RES << " : "
                                 << res.TCOD << ")";
        err = 5;
        break;
      }
      result = 0;
      expecting_reply = false;
      continue;
    }

    if (is_section_line(line)) {
      if (line == "{END}") {
        ended = true;
        break;
      }
      current = section_of(line, prices);
      continue;
    }
    switch (current) {
      case section::prod:
      case section::prices:
        zarnik::data::_read_prods_rec(line, cfg.products);
        break;
      case section::paym:
        zarnik::data::_read_payms_rec(line, cfg.payments);
        break;
      case section::tank:
        zarnik::data::_read_tanks_rec(line, cfg.tanks);
        break;
      case section::pump:
        zarnik::data::_read_pumps_rec(line, cfg.pumps);
        break;
      case section::none:
      case section::other:
        break;
    }
  }
  if (result == 0 && !ended) {
    WEB_LOG_ERROR(logModule) << (prices ? "Блок цен АЗС" : "Блок конфигурации АЗС")
                             << " получен не полностью (нет {END}); данные не приняты";
    if (err == 0) err = 5;
    result = -1;
  }
  return result;
}

}  // namespace ctl
}  // namespace zarnik
