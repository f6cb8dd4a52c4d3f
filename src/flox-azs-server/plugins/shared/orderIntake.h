// The order intake engine that every payment plugin's "/order" runs: read and check the provider's order,
// read the dispenser's record in the segment, register a workplace and check the price at the Zarnik
// server, then accept a post-paid order for a finished fill or reserve the dispenser for a prepaid one, tag
// the record with the order and answer. The plugin passes its choices in (words of the reply codes, the
// texts and codes of every refusal, the reply's members, the refusal lines, request reader and rounding,
// post-payment identifier, record checks, relock rule, the reading that chooses the road, the operator's
// lines, tag extras); the engine knows no plugin by name.
// This header also holds what intake and execution share: the order record, the outcome codes and their
// words. Thread-safety: the choices are read-only while requests run; one call serves one request on its
// own thread with its own controller connection.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/util/_str.h"
#include "common/web/application.h"
#include "common/zarnik/zarnikData.h"
#include "common/zarnik/zarnikShm.h"
#include "flox-azs-server/plugins/shared/bodyReader.h"
#include "flox-azs-server/plugins/shared/credentials.h"

namespace floxen {
class floxen_server;
namespace plug {
namespace shell {

// ---- Outcome codes. The numbers are the reference vocabulary's; a plugin gives them its own words. ----
namespace ord_state {
enum : int { created = 0, accepted = 1, prepared = 2, advanced = 3, started = 4, canceled = 5, completed = 6 };
}
namespace ord_error {
enum : int {
    internal = 0,
    requestMalformed = 1,
    requestCanceled = 2,
    notFound = 3,
    notImplemented = 4,
    notAuthenticated = 5,
    conflict = 7,
    timeout = 8,
    invalidOrderPrice = 10,
    invalidOrderCost = 11,
};
}
namespace ord_reason {
enum : int {
    internal = 0,
    clientNotAccepted = 5,
    station = 9,
    stationWrongPrice = 10,
    stationWrongProduct = 11,
    stationColumnBusy = 12,
    stationColumnOffline = 13,
    stationColumnTimeout = 14,
    stationNotReady = 15,
    stationMinOrderCost = 16,
    internalTimeout = 20,
};
}

// The words a plugin writes for the three codes (reply members errStatus, ordStatus, reasonId). A plugin
// whose protocol has no such words leaves all three empty: its replies and reports then carry none of them.
struct order_vocabulary {
    std::function<std::string(int)> state;
    std::function<std::string(int)> error;
    std::function<std::string(int)> reason;
    bool empty() const { return !state; }
};

// The order as the provider sent it (credentials merged from the query list and the body).
struct order_fields {
    std::string appName, apikey, proxykey, nodekey, nodeapikey, token, id, orderid, trannum, postpayId;
    std::string cbAuthToken;  // the provider's callback token, when its protocol has one
    int trk = -1;
    int prodcod = -1;
    int paycod = -1;
    double price = 0;
    double vol = 0;
    double sum = 0;
    bool postpay = false;
};

// Reads the order from the query parameter "apikey" and the body. Must not throw for bad input.
using order_reader = std::function<order_fields(const std::string& query_apikey, const nlohmann::json& body)>;
// Rounds price, volume and amount as the plugin's protocol wants (a sum of 0 derived from them).
using order_rounding = std::function<void(order_fields&)>;

// Texts of the order fields' refusals, the same at intake and execution in every protocol: the engines' own.
struct order_field_texts {
    std::string no_order_id = "Номер заказа платежной системы не задан";
    std::string bad_trk = "Номер ТРК указан не верно";
    std::string bad_product = "Не верно указан или не задан вид топлива";
    std::string bad_payment = "Не верно указан или не задан вид оплаты";
    std::string no_price = "Не указана цена продукта";
    std::string no_volume = "Не указан объем заказа";
    std::string zero_price = "Не задана цена продукта";
    std::string zero_volume = "Не задан объем заказа";
    std::string zero_sum = "Не задана cумма заказа";  // the "c" is a Latin letter
    std::string shm_record = "Ошибка получения данных из SharedMem";
};

// Texts of the intake's refusals and acceptances that every protocol words alike: the engine's own.
struct intake_common_texts : order_field_texts {
    std::string shm_access = "Ошибка получения доступа к SharedMem";
    std::string trk_mismatch = "Номер ТРК не соответствует указанному";
    std::string order_block = "ТРК заблокирована";
    std::string trk_busy_intake = "ТРК занята (прием заказа невозможен)";
    std::string postpay_other = "ТРК занята. Ожидание расчета с др. клиентом";
    std::string postpay_forbidden = "Режим постоплаты на АЗС запрещен";
    std::string register_failed = "Ошибка регистрации рабочего места";
    std::string price_bad_data = "Неверные данные по продукту или платежной системе";
    std::string price_failed = "Ошибка получения цены на продукт";
    std::string price_mismatch = "Цена в заказе не соответствует установленной на АЗС";
    std::string trk_busy = "ТРК занята";
    std::string postpay_prefix = "Режим постоплаты : ";
    std::string postpay_unsettled =
        "ТРК занята. Не закончен расчет по предыдущему отпуску.(Обратитесь к оператору)";
    std::string postpay_changed = "ТРК занята. (идет расчет с клиентом) [1]";
    std::string postpay_product = "Продукт не соответствует заданому";
    std::string postpay_volume = "Объем заказа не соответствует объему отпущенного топлива";
    std::string postpay_locked = "ТРК занята. (идет расчет с клиентом) [2]";
    std::string reserve_not_ready = "ТРК не готова принять заказ";
    std::string not_ready = "Ошибка подготовки ТРК к пуску";
    std::string registered = "Заказ зарегистрирован";
    std::string autocafe_forbidden = "На ТРК установлен режим запрета оплаты с использованием приложения";
    std::string prelock_lost = "Ошибка блокировки ТРК для оплаты. (потеря связи с ТРК)";
};
const intake_common_texts& intake_text();

// ---- The plugin's choices ----
// Every choice below is the plugin's: a plugin writes each structure with designated initialisers naming
// every member (no member has a default, and the build turns a missing initialiser into an error), all of
// a plugin's choices in one place, so the protocols can be read side by side.

// Texts of the intake in which the protocols differ.
struct intake_texts {
    std::string amounts_prefix;  // before the text of an amount that rounds to 0
    // What frames the two numbers after the dispenser-mismatch text: open, the record's number, sep, the
    // order's, close.
    std::string trk_mismatch_open;
    std::string trk_mismatch_sep;
    std::string trk_mismatch_close;
    std::string postpay_accepted;  // msg of the post-paid acceptance
    std::string reserve_failed;    // the reservation refused by the controller
    // The operator's lines. Info before the checks, followed by the order's label; empty: no such line.
    std::string checking_line;
    // Debug of the wait for the dispenser to take the reservation, between the order's label and the status.
    std::string status_wait;
    // Debug of a post-paid volume that is not the fill's, before the two volumes.
    std::string volume_mismatch;
};

// The HTTP status and the two codes (errStatus, reasonId) one refusal carries, in the plugin's vocabulary.
struct refusal_code {
    int http;
    int error;
    int reason;
};

// The codes of the order fields' refusals, at intake or at execution.
struct order_field_codes {
    refusal_code no_order_id;
    refusal_code bad_trk;
    refusal_code bad_product;
    refusal_code bad_payment;
    refusal_code no_price;
    refusal_code no_volume;
    refusal_code zero_price;
    refusal_code zero_amount;  // volume or sum
};

// The codes of the intake's refusals, one per check. A refusal whose status comes from the failed service
// (segment, controller) keeps `initial`'s codes.
struct intake_codes {
    refusal_code initial;
    refusal_code body_unreadable;
    refusal_code body_missing;
    refusal_code auth_id;
    refusal_code auth_appname;
    refusal_code auth_keys;
    refusal_code auth_other;
    order_field_codes fields;
    refusal_code shm_record;
    refusal_code trk_mismatch;
    refusal_code trk_busy_intake;
    refusal_code postpay_other;
    refusal_code postpay_forbidden;
    refusal_code autocafe;
    refusal_code order_block;
    refusal_code register_failed;
    refusal_code price_bad_data;
    refusal_code price_failed;
    refusal_code price_mismatch;
    refusal_code trk_busy;
    refusal_code postpay_unsettled;
    refusal_code postpay_road_forbidden;
    refusal_code postpay_changed;
    refusal_code postpay_product;
    refusal_code postpay_volume;
    refusal_code postpay_locked;
    refusal_code prelock_lost;
    refusal_code tag_not_written;
    refusal_code reserve_not_ready;
    refusal_code reserve_failed;
    refusal_code not_ready;
};

// Which members the intake's answers carry besides those every refusal has.
struct intake_reply_form {
    bool accepted_state;   // an acceptance carries ordStatus
    bool postpay_trannum;  // the post-paid acceptance carries trannum
    // NozzleId: in the answers that are no refusals while the record's nozzle is above 0, and always in the
    // reservation refusal; never in another refusal.
    bool nozzle;
    // The not-ready answer (a reservation without a usable transaction number, which is no refusal: no err,
    // no controller reply) carries the words errStatus, ordStatus and reasonId.
    bool not_ready_words;
    bool log_postpay_id;  // the post-paid acceptance line names the post-payment identifier
    // The answers besides the prepaid registration that are no refusals (the post-paid acceptance, the
    // not-ready answer) carry the time stamps timeset and timesetUTC too.
    bool outcome_stamps;
};

// Which reading of the dispenser's state chooses the road (11 post-paid, else prepaid): the one the record
// checks ended with, the one after the price check, or one more right before the road.
enum class road_reading { record_checks, price_check, fresh };

// An operator's error line from a refusal's text and the order; an empty function: the text alone.
using intake_line = std::function<std::string(const std::string& text, const order_fields& o)>;

// What both order engines take from the plugin alike.
struct order_engine_choices {
    std::string module;  // log module of every line
    // The local time a reply or report shows for a moment (seconds since the epoch with a fraction).
    std::function<std::string(double)> local_time;
    credential_rules rules;  // body and credential texts of the endpoint
    expected_keys keys;      // API name, key, node key, proxykey
    order_vocabulary words;  // all three empty: the protocol has no status words
    order_reader read;
    order_rounding normalise;
    // Receipts at the cash desk: the settlement takes no payment lock and sends no receipt command (the
    // intake's preliminary lock does not depend on it).
    bool manual_receipts;
    // The error line of a refused request from its text and the order as read; empty: the text alone.
    std::function<std::string(const std::string& text, const order_fields& o)> refusal_line;
};

// Everything the intake takes from the plugin.
struct intake_choices {
    order_engine_choices common;
    intake_texts texts;
    intake_codes codes;
    intake_reply_form form;
    // Record checks some protocols make: a dispenser in the mode that forbids payment through an
    // application (autocafeFlag 1 without e2Flag 1), and one that the lock service blocked (orderBlock 1).
    bool autocafe_refused;
    bool refuse_order_block;
    // Those two checks come right after the dispenser number's, before its state is read (true), or after
    // the state checks (false).
    bool bans_before_state;
    bool postpay_allow;  // the plugin's own permission of post-paid orders
    // The post-payment identifier the station offers for the record's finished fill; empty: none.
    std::function<std::string(const std::string& nodeKey, const zarnik::data::trkState_t& rec)> postpay_id;
    // Called under the record lock right after the order tag was written (may be empty).
    std::function<void(zarnik::data::trkState_t& rec, const order_fields& o)> tag_extras;
    // A preliminary payment lock refused while the record shows this workplace busy with the same order
    // counts as taken: for any busy state (true) or only for the payment state 2 (false).
    bool relock_any_busy;
    // The reservation's transaction number (VAL) goes into the record's trannum with the tag.
    bool store_reserved_trannum;
    // The dispenser's state is read once more right before the reservation, which only an idle one gets.
    bool recheck_before_reserve;
    road_reading road_on;
    // The state check after the post-payment checks reads the record afresh, and is made once more, read
    // afresh again, before the workplace registration.
    bool fresh_state_checks;
    // A preliminary payment lock that failed at the controller (result below 0) is refused as a lost link,
    // not as a dispenser busy with another payment.
    bool prelock_lost_refused;
    // A reservation registers the order only when its transaction number (VAL) is a number (true), or with
    // any non-empty VAL (false).
    bool reserved_val_numeric;
    // The prepaid order's time (tag times, stamps) is taken when the wait for the dispenser begins (true) or
    // when it has ended, as the tag is written (false). The post-paid order's is taken as its tag is written,
    // after the preliminary lock and its pause.
    bool prepaid_time_at_wait_start;
    // The wait's debug line on its first turn only (true), or on every turn.
    bool status_wait_logged_once;
    body_log_form body_log;
    // The error lines of refusals on the post-paid road and on the prepaid road. The request's refusals up to
    // the road take common.refusal_line.
    intake_line postpaid_line;
    intake_line prepaid_line;
    // The lines about the reservation (its refusal by the controller, its release after an order that could
    // not be registered) name the order and dispenser in the engine's words through common.refusal_line
    // ("Ошибка резервирования заказа '<orderid>' ('<id>') на ТРК <trk>"; "<text> Заказ '<orderid>' ('<id>'):
    // ТРК <trk> (резервирование снято)"), or are the prepaid line of the refusal's text (followed by
    // " (резервирование снято)" for a release).
    bool reservation_lines_named;
};

// Serves one intake request of `app` (the request's context is taken over and always completed) against
// the server object's segment and controller settings. Never throws: every refusal is answered with the
// reply object (msg, err, the status words errStatus, ordStatus, reasonId when the plugin has them, HTTP
// and what the step added); an order is reported accepted only when its tag is on the record. The request's own controller client is closed on
// every path; what the intake took at the controller is given back when it refuses after taking it.
void run_order_intake(web::application& app, floxen::floxen_server& server, const intake_choices& c);

// ---- Helpers the engines share ----

// The order members every protocol names alike: the four keys from the query list "apikey" as defaults of
// the body members, appName, token, cbAuthToken, id, orderid, trannum, postpayId (texts), trk, prodcod,
// paycod (ints, -1 when unusable), price, vol, sum (numbers, 0) and postpay (false). Never throws.
order_fields read_order_fields(const std::string& query_apikey, const nlohmann::json& body);
// price and sum to hundredths, vol to thousandths (halves away from zero); a sum that is then exactly 0
// becomes price x vol to hundredths.
void round_order_amounts(order_fields& o);
// The same with vol to hundredths of a litre.
void round_order_amounts_hundredths(order_fields& o);

// A refusal of the order's fields: its text and codes; `amount` when an amount is 0 after rounding.
struct field_refusal {
    std::string text;
    refusal_code code;
    bool amount;
};
// Checks the order's number, dispenser, product, payment type, price and volume, rounds the amounts with
// `normalise` and checks them again (a NaN or negative amount is refused like a missing one, so it never
// reaches the controller); `amounts_prefix` goes before the text of an amount that is then 0. Returns the
// first refusal, empty when the fields may go on.
std::optional<field_refusal> check_order_fields(order_fields& o, const order_rounding& normalise,
                                                const std::string& amounts_prefix, const order_field_codes& k);

// Writes the order's tag (the five texts, orderTagged 1, the state and the three times) under the record
// lock through the server's client; `trannum` (when >= 0) goes into the record too, and `extras` runs under
// the same lock. Returns false, writing nothing, when the record lock could not be taken.
bool write_order_tag(floxen::floxen_server& server, zarnik::data::trkState_t* rec, const order_fields& o,
                     int state, int t1, int t2, int t3, int trannum,
                     const std::function<void(zarnik::data::trkState_t&, const order_fields&)>& extras);
// "%f" of v.
std::string fixed6(double v);

// The record shows the dispenser reserved (assignedWplace) or locked for payment (workBusy, workWplace) by
// another workplace than `wplace`. What this workplace gives back after an answer was lost is never taken
// from another.
inline bool reserved_elsewhere(const zarnik::data::trkState_t& rec, int wplace) {
    return rec.assignedWplace != 0 && rec.assignedWplace != wplace;
}
inline bool locked_elsewhere(const zarnik::data::trkState_t& rec, int wplace) {
    return rec.workBusy != 0 && rec.workWplace != wplace;
}

}  // namespace shell
}  // namespace plug
}  // namespace floxen
