// The data-dump endpoint. Its road: checks of the body and the caller's keys (phase 1), then the query on
// the server's database interface (phase 2); each phase ends in one place that answers a refusal as
// {"err": status, "msg": text}. Running the caller's SQL is the endpoint's purpose; what that SQL may do is
// bounded by the keys, by the read-only transaction with its statement time-out that the database
// interface runs it in, and by the rights of the profile's database role (a read-only one by design).
#include "flox-azs-server/plugins/zarnik-kdrlDump/batch.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/encoding/base64enc.h"
#include "common/except/Exception.h"
#include "common/json/_utils.h"
#include "common/util/_str.h"
#include "common/web/json.h"
#include "common/web/log.h"
#include "flox-azs-server/floxen_server.h"
#include "flox-azs-server/plugins/shared/bodyReader.h"
#include "flox-azs-server/plugins/shared/logMask.h"
#include "flox-azs-server/plugins/zarnik-kdrlDump/zarnikKdrlDump.h"

namespace floxen {
namespace plug {
namespace kdrl {

namespace {

using common::except::ExceptionHTTP;

const char* const kPath = "/batch/dumpData";

// The decoded query text: the bytes of `q` decoded from Base64 up to the first zero byte. The decoder's
// buffer is released before the text is returned.
std::string decode_query(const std::string& q) {
    common::_enc::Base64 codec(q, common::_enc::Base64::B64_ENCODED);
    std::unique_ptr<unsigned char[]> buf(codec.decode(std::string()));
    if (!buf) return std::string();
    const long total = codec.dataLength();  // decoded bytes + the closing zero
    const std::size_t n = total > 1 ? static_cast<std::size_t>(total - 1) : 0;
    const char* text = reinterpret_cast<const char*>(buf.get());
    return std::string(text, strnlen(text, n));
}

// The refusal or failure reply.
nlohmann::json refusal(const ExceptionHTTP& e) {
    return nlohmann::json{{"err", e.response_code()}, {"msg", e.what()}};
}

// Sends `body` with `status` and completes the exchange.
void answer(web::http::context& ctx, int status, const nlohmann::json& body) {
    ctx.response().status(status);
    ctx.response().out() << web::json_text(body);
    ctx.response().out().flush();
    ctx.complete_response();
}

}  // namespace

batch::batch(zarnikKdrlDump& plugin) : web::application(plugin.service()), plugin_(plugin) {
    // Routes answer every method; the endpoint is POST only, other methods find no route.
    dispatcher().assign("/dumpData", [this]() {
        if (request().request_method() == "POST") {
            dump_data();
        } else {
            web::answer_not_found(response());
        }
    });
    dispatcher().assign("", &batch::default_response, this);
}

batch::~batch() = default;

void batch::default_response() { response().status(412); }

void batch::dump_data() {
    std::shared_ptr<web::http::context> ctx = release_context();
    web::http::request& req = ctx->request();
    web::http::response& res = ctx->response();
    const std::string module = plugin_.getLogId(kPath);

    WEB_LOG_INFO(module) << "Принят запрос на получение данных из БД АСУТП";
    const std::string apikey = req.get("apikey");
    int err = 0;
    const nlohmann::json body = shell::from_raw_post_data(req.raw_post_data(), err);
    res.content_type("application/json; charset=utf-8");

    // ---- Phase 1: the body and the caller's keys ----
    std::string query;
    try {
        if (err != 0) {
            throw ExceptionHTTP("Ошибка обработки принятых данных запроса", 500);
        }
        if (body.is_null()) {
            throw ExceptionHTTP("Отсутствуют данные запроса", 400);
        }
        if (web::log::enabled(web::log::level::debug)) {
            WEB_LOG_DEBUG(module) << "Данные запроса : " << shell::masked_json_text(body);
        }

        std::string pieces[3];
        if (!apikey.empty()) {
            const std::vector<std::string> parts = common::_str::split(apikey, ',');
            for (std::size_t i = 0; i < 3 && i < parts.size(); ++i) pieces[i] = parts[i];
        }
        using common::_js::_json_str_value;
        const std::string appname = _json_str_value(body, "appname", "");
        const std::string peerkey = _json_str_value(body, "peerkey", pieces[0]);
        const std::string nodekey = _json_str_value(body, "nodekey", pieces[1]);
        const std::string nodeapikey = _json_str_value(body, "nodeapikey", pieces[2]);

        // Exact, case-sensitive comparisons of non-empty texts, so an empty setting is never matched.
        if (appname.empty() || appname != plugin_.apiName()) {
            throw ExceptionHTTP("Неверно указана платежная система для авторизации", 407);
        }
        if (peerkey.empty() || peerkey != plugin_.peer_key()) {
            throw ExceptionHTTP("Ошибка авторизации (proxy key)", 407);
        }
        if (nodekey.empty() || nodekey != plugin_.server.get_nodeKey()) {
            throw ExceptionHTTP("Ошибка авторизации (azs key)", 407);
        }
        if (nodeapikey.empty() || nodeapikey != plugin_.apiKey()) {
            throw ExceptionHTTP("Ошибка авторизации (azs api key)", 407);
        }
        if (!plugin_.server.is_setdb_params()) {
            throw ExceptionHTTP("Отсустствуют параметры соединения с БД", 500);
        }
        const std::string q = _json_str_value(body, "q", "");
        if (q.empty()) {
            throw ExceptionHTTP("Не верные данные запроса", 400);
        }
        query = decode_query(q);
        if (query.empty()) {
            throw ExceptionHTTP("Не верные данные запроса", 400);
        }
    } catch (const ExceptionHTTP& e) {
        WEB_LOG_ERROR(module) << e.what() << " [HTTP/" << e.response_code() << "]";
        answer(*ctx, e.response_code(), refusal(e));
        return;
    }

    // ---- Phase 2: the query ----
    int status = 200;
    nlohmann::json result;
    try {
        WEB_LOG_INFO(module) << "Установление соединения с БД АСУТП";
        zarnik::database::DBInterface& db = plugin_.server.zarnik_db();
        common::db::PGConnection_Params& params = plugin_.server.db_conn_params();
        if (!db.check_pool_connection(params)) {
            WEB_LOG_INFO(module) << "Восстановление подключения к БД АСУТП";
            db.db_reconnect(params);
            if (!db.status()) {
                WEB_LOG_ALERT(module) << "Отсутствует подключение к БД АСУТП";
                throw ExceptionHTTP("Отсутствует подключение к БД АСУТП", 500);
            }
        }
        int count = 0;
        int pgstatus = 0;
        try {
            count = db.runSendQueryJsonReadOnly(query, result, pgstatus, plugin_.query_timeout());
        } catch (const common::except::Exception& e) {
            throw ExceptionHTTP(e.what(), 500);
        }
        if (count == 0 || result.is_null()) {
            throw ExceptionHTTP("Не найдены данные по текущему запросу", 404);
        }
        if (!result.is_object() && !result.is_array()) {
            throw ExceptionHTTP("Получены не корректные данные из БД АСУТП", 400);
        }
        WEB_LOG_INFO(module) << "Завершение выполнения запроса на получение данных из БД АСУТП";
    } catch (const ExceptionHTTP& e) {
        WEB_LOG_ERROR(module) << e.what() << " [HTTP/" << e.response_code() << "]";
        status = e.response_code();
        result = refusal(e);
    }
    res.content_type("application/json");
    answer(*ctx, status, result);
}

}  // namespace kdrl
}  // namespace plug
}  // namespace floxen
