// Lifecycle, connection and the two transport steps of the controller client: one request line out, reply
// lines in until the one that ends the reply.
#include "common/zarnik/zarnikCtl.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "common/except/Exception.h"
#include "common/web/log.h"

namespace zarnik {
namespace ctl {

using zarnik::data::cntlMsgResult;

zarnikCtl::zarnikCtl() {
  host = "127.0.0.1";
  port = 65520;
}

zarnikCtl::zarnikCtl(std::string h, unsigned int p) : common::sockets::clientSock(std::move(h), p) {}

zarnikCtl::~zarnikCtl() {
  close();
  shmStop();
}

bool zarnikCtl::open(const std::string& h, unsigned int p) {
  connect(h, p);
  return connected;
}

void zarnikCtl::close() {
  registered = false;
  disconnect();
}

bool zarnikCtl::_link_lost() {
  if (hasError()) return true;
  // The server may close the connection after a request without any socket error (a clean end of stream):
  // commands written into it would be lost without a word, and the dispenser would stay reserved.
  if (!peerClosed()) return false;
  WEB_LOG_WARNING(logModule) << "Сервер Zarnik закрыл соединение, подключение заново";
  return true;
}

void zarnikCtl::__try_Ctl_Available(int n) {
  if (connected && _link_lost()) {
    disconnect();
    registered = false;
    usleep(500000);
  }
  if (!connected) {
    registered = false;
    for (int i = 0; i < n; ++i) {
      if (i > 0) sleep(1);
      WEB_LOG_DEBUG(logModule) << "Подключение к серверу Zarnik" << " (" << i << "/" << n << ")";
      const std::string h = host;
      if (!open(h, port)) {
        WEB_LOG_ERROR(logModule) << "Не удалось подключиться к серверу Zarnik" << " (" << i << "/" << n << ")";
      } else if (!hasError()) {
        break;
      } else {
        WEB_LOG_ERROR(logModule) << "Ошибки после подключения к серверу Zarnik" << " (" << i << "/" << n << ")";
      }
      disconnect();
      registered = false;
    }
  }
  if (!connected) throw common::except::ExceptionHTTP("Ошибка подключения к серверу Zarnik", 500);
}

int zarnikCtl::_sendCommand(const std::string& line) {
  lineSent = false;
  if (!connected) {
    registered = false;
    WEB_LOG_ERROR(logModule) << "Отсутсвует соединение с сокетом";
    return -1;
  }
  if (line.empty()) {
    WEB_LOG_ERROR(logModule) << "Не задана команда для записи в сокет";
    return -1;
  }
  WEB_LOG_DEBUG(logModule) << "Запись в сокет [" << line << "]";
  const int rc = write(line);
  if (rc != 0) {
    WEB_LOG_ERROR(logModule) << "Ошибка записи в сокет";
    return rc;
  }
  if (hasError()) {
    WEB_LOG_ERROR(logModule) << "Ошибка записи в сокет";
    return -1;
  }
  lineSent = true;
  return 0;
}

std::string zarnikCtl::_readReplyLine(int& err) {
  std::string line = readln();
  if (errCode() == EOVERFLOW) {
    WEB_LOG_ERROR(logModule) << "Ошибка чтения данных из сокета (Length error): " << std::strerror(EOVERFLOW);
    err = 75;
    line.clear();
  }
  if (!line.empty()) WEB_LOG_DEBUG(logModule) << "Чтение сокета  [" << line << "]";
  return line;
}

int zarnikCtl::_readResult(cntlMsgResult& res, int& err) {
  if (_not_connected(err, "Отсутсвует соединение с сокетом")) return -1;
  err = 0;
  int result = -1;
  for (;;) {
    result = -1;
    const std::string line = _readReplyLine(err);
    if (line.empty()) break;
    if (zarnik::data::parse_to_cntlres(line, res) < 0) {
      WEB_LOG_ERROR(logModule) << "Ответ сервера Zarnik не разобран [" << line << "]";
      err = 5;
      break;
    }
    result = res.RES;
    if (result != 2 && result != 3) break;
  }
  WEB_LOG_DEBUG(logModule) << "Результат выполнения команды [" << " Cmd='" << res.Cmd << "'" << " Res='" << res.RES
                           << "'" << " Len='" << res.Len << "'" << " tcod='" << res.TCOD << "'" << " txt='"
                           << res.TXT << "'" << " crc='" << res.crc << "'" << " vlist='" << res.vlist.size()
                           << "' ]";
  return result;
}

}  // namespace ctl
}  // namespace zarnik
