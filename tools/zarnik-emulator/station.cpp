// The station model: configuration from the station file and the dispenser state machine.
//
// A prepaid order walks: idle (3) -> reserved (10, PWORK TYP=1) -> order sent, waiting for the nozzle
// (6, PSET) -> fuelling (7, after the nozzle delay) -> delivery ended (9, at the preset) -> awaiting
// settlement (11) -> idle again (3, PRNQ). STOP during delivery goes through 14 (nozzle to hang up) to 11,
// or to idle when nothing was delivered. The ticker thread moves the timed steps every 10 ms.
#include "station.h"

#include <algorithm>
#include <set>
#include <stdexcept>

namespace zarnik {
namespace emu {

namespace {

using clock_type = std::chrono::steady_clock;

// A missing member gives `def`, while a member that is present but cannot be converted, null
// included, becomes a runtime_error naming both the member and `where`. Catching the JSON
// library's exception here lets callers of from_json handle one exception type for bad members.
template <class T>
T member(const nlohmann::json& j, const char* name, const std::string& where, T def) {
  if (!j.contains(name)) return def;
  try {
    return j.at(name).get<T>();
  } catch (const nlohmann::json::exception&) {
    throw std::runtime_error("station file: member \"" + std::string(name) + "\" of " + where +
                             " has the wrong type");
  }
}

// Returns a reference into `j`, so the document must outlive the loop that uses it. The static
// empty array gives an absent list something to refer to after the return; a member that is
// present with another type, null included, is an error.
const nlohmann::json& array_member(const nlohmann::json& j, const char* name) {
  static const nlohmann::json empty = nlohmann::json::array();
  if (!j.contains(name)) return empty;
  if (!j.at(name).is_array()) throw std::runtime_error(std::string("station file: \"") + name + "\" is not an array");
  return j.at(name);
}

// Millilitres times hundredths per litre gives thousandths of a hundredth; adding 500 before the
// division rounds to the nearest. For example 333 ml at 5210: 1734930 + 500 = 1735430, divided by
// 1000 is 1735.
long long amount_of(long long volume_ml, long price) { return (volume_ml * price + 500) / 1000; }

// The three ready states are treated alike: release() cancels them, stop() takes the order back
// and the ticker starts fuelling from them.
bool is_ready(int s) { return s == st_ready_program || s == st_ready_controller || s == st_ready_order; }

}  // namespace

// ---- Configuration ---------------------------------------------------------------------------------------

station_config station_config::defaults() {
  station_config c;
  c.products = {{1, "АИ-92", 92, 0, 5210, 0, 1},
                {2, "АИ-95", 95, 0, 5690, 0, 2},
                {3, "АИ-98", 98, 0, 6530, 0, 3},
                {4, "ДТ", 50, 1, 6890, 0, 4}};
  c.payments = {{1, "Наличные", 1, 0, 1, 0, 0, 1},
                {2, "Банковская карта", 2, 1, 1, 0, 0, 2},
                {3, "Мобильное приложение", 11, 2, 1, 0, 0, 3}};
  c.tanks = {{1, 92, 40000}, {2, 95, 40000}, {3, 98, 20000}, {4, 50, 40000}};
  // Each hose is {number, tank, product position}, and the position counts from 0 in the list
  // above, so it is not a product code. {3, 4, 3} on dispenser 2 is hose 3 on tank 4 with the
  // fourth product, code 50.
  c.dispensers = {{1, 1, 0, {{1, 1, 0}, {2, 2, 1}}},
                  {2, 1, 0, {{1, 1, 0}, {2, 2, 1}, {3, 4, 3}}},
                  {3, 1, 0, {{1, 2, 1}, {2, 3, 2}}},
                  {4, 2, 0, {{1, 4, 3}}}};
  return c;
}

// Starts from a default-constructed station_config, not from defaults(), so an absent list stays
// empty: a document of {} loads as a station without products or dispensers. The first error
// throws and nothing is returned.
station_config station_config::from_json(const nlohmann::json& j) {
  if (!j.is_object()) throw std::runtime_error("station file: the document is not a JSON object");
  station_config c;
  c.driver_version = member<int>(j, "driver_version", "the station", c.driver_version);
  c.fuel_rate = member<long>(j, "fuel_rate", "the station", c.fuel_rate);
  c.nozzle_delay_ms = member<long>(j, "nozzle_delay_ms", "the station", c.nozzle_delay_ms);
  // The ticker ends a fill only when the volume reaches the preset, which a rate of 0 would never
  // bring about. The nozzle delay has no such check because a negative value has a meaning of its
  // own.
  if (c.fuel_rate <= 0) throw std::runtime_error("station file: \"fuel_rate\" must be above 0");

  std::set<int> codes;
  for (const auto& p : array_member(j, "products")) {
    const std::string w = "a product";
    // The initialisers are positional and must keep the order of the fields in `product`; the same
    // holds for the payments, tanks and hoses below.
    product x{member<int>(p, "num", w, 0),     member<std::string>(p, "name", w, ""), member<int>(p, "code", w, 0),
              member<int>(p, "type", w, 0),    member<long>(p, "price", w, 0),        member<int>(p, "tax", w, 0),
              member<int>(p, "color", w, 0)};
    // Orders find a product by its code and take the first match, so a second product with the
    // same code could never be reached.
    if (!codes.insert(x.code).second)
      throw std::runtime_error("station file: product code " + std::to_string(x.code) + " given twice");
    c.products.push_back(x);
  }
  for (const auto& p : array_member(j, "payments")) {
    const std::string w = "a payment kind";
    c.payments.push_back({member<int>(p, "num", w, 0), member<std::string>(p, "name", w, ""),
                          member<int>(p, "code", w, 0), member<int>(p, "type", w, 0), member<int>(p, "set", w, 0),
                          member<int>(p, "color", w, 0), member<int>(p, "flg", w, 0), member<int>(p, "pos", w, 0)});
  }
  for (const auto& t : array_member(j, "tanks")) {
    const std::string w = "a tank";
    c.tanks.push_back({member<int>(t, "num", w, 0), member<int>(t, "code", w, 0), member<long>(t, "volume", w, 0)});
  }
  std::set<int> nums;
  // The dispensers come after the products whatever the order in the document, because the hose
  // check below needs the full product list.
  for (const auto& d : array_member(j, "dispensers")) {
    const std::string w = "a dispenser";
    dispenser_config x;
    x.num = member<int>(d, "num", w, 0);
    x.type = member<int>(d, "type", w, 1);
    x.minaus = member<int>(d, "minaus", w, 0);
    // The constructor uses num - 1 as an index into the 32 records, so this range must hold. A
    // dispenser without "num" gets 0 and is refused here too.
    if (x.num < 1 || x.num > 32)
      throw std::runtime_error("station file: dispenser number " + std::to_string(x.num) + " is outside 1 to 32");
    if (!nums.insert(x.num).second)
      throw std::runtime_error("station file: dispenser " + std::to_string(x.num) + " given twice");
    for (const auto& h : array_member(d, "hoses")) {
      const std::string wh = "a hose of dispenser " + std::to_string(x.num);
      hose y{member<int>(h, "num", wh, 0), member<int>(h, "tank", wh, 0), member<int>(h, "product", wh, 0)};
      // An absent "product" counts as position 0, which passes only when the list holds at least
      // one product.
      if (y.product < 0 || static_cast<size_t>(y.product) >= c.products.size())
        throw std::runtime_error("station file: " + wh + " names product position " + std::to_string(y.product) +
                                 ", outside the product list");
      x.hoses.push_back(y);
    }
    c.dispensers.push_back(x);
  }
  return c;
}

// Uses the member names that from_json reads, so the result can be loaded again as long as the
// values pass its checks.
nlohmann::json station_config::to_json() const {
  nlohmann::json j;
  j["driver_version"] = driver_version;
  j["fuel_rate"] = fuel_rate;
  j["nozzle_delay_ms"] = nozzle_delay_ms;
  j["products"] = nlohmann::json::array();
  // Every inner pair begins with a string, which makes the JSON library build an object from the
  // braces instead of an array of arrays.
  for (const auto& p : products)
    j["products"].push_back({{"num", p.num}, {"name", p.name}, {"code", p.code}, {"type", p.type},
                             {"price", p.price}, {"tax", p.tax}, {"color", p.color}});
  j["payments"] = nlohmann::json::array();
  for (const auto& p : payments)
    j["payments"].push_back({{"num", p.num}, {"name", p.name}, {"code", p.code}, {"type", p.type}, {"set", p.set},
                             {"color", p.color}, {"flg", p.flg}, {"pos", p.pos}});
  j["tanks"] = nlohmann::json::array();
  for (const auto& t : tanks) j["tanks"].push_back({{"num", t.num}, {"code", t.code}, {"volume", t.volume}});
  j["dispensers"] = nlohmann::json::array();
  for (const auto& d : dispensers) {
    nlohmann::json hs = nlohmann::json::array();
    for (const auto& h : d.hoses) hs.push_back({{"num", h.num}, {"tank", h.tank}, {"product", h.product}});
    j["dispensers"].push_back({{"num", d.num}, {"type", d.type}, {"minaus", d.minaus}, {"hoses", hs}});
  }
  return j;
}

// ---- Station ---------------------------------------------------------------------------------------------

station::station(station_config cfg) : cfg_(std::move(cfg)) {
  // The driver version lives in both status_ and cfg_, and set_driver_version() keeps the two
  // equal.
  status_.driver_version = cfg_.driver_version;
  const auto now = clock_type::now();
  for (int i = 0; i < 32; ++i) {
    // Dispenser n sits at index n - 1 for the station's whole life, whether it is configured or
    // not.
    trk_[i].num = i + 1;
    trk_[i].since = now;
  }
  for (const auto& d : cfg_.dispensers) {
    dispenser_state& s = trk_[d.num - 1];
    s.configured = true;
    // Written directly and not through set_status_locked(), so prev_status stays -1 and the change
    // counter keeps its first value.
    s.status = st_idle;
  }
  // Started last because the set-up above runs without the lock, and the ticker reads the same
  // records.
  ticker_ = std::thread([this] { tick_loop(); });
}

station::~station() {
  {
    // The flag is set under the lock that the ticker holds when it tests it. The block ends before
    // the join: the ticker must get the mutex back to leave its wait, so joining with the lock
    // held would hang.
    std::lock_guard<std::mutex> lk(mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  ticker_.join();
}

station_config station::config() const {
  std::lock_guard<std::mutex> lk(mu_);
  return cfg_;
}

station_status station::status() const {
  std::lock_guard<std::mutex> lk(mu_);
  return status_;
}

dispenser_state station::dispenser(int n) const {
  if (n < 1 || n > 32) throw std::out_of_range("dispenser number " + std::to_string(n) + " is outside 1 to 32");
  std::lock_guard<std::mutex> lk(mu_);
  return trk_[n - 1];
}

std::array<dispenser_state, 32> station::snapshot() const {
  // One lock covers the copy of all 32 records, so they show the same moment; separate calls of
  // dispenser() do not promise that.
  std::lock_guard<std::mutex> lk(mu_);
  return trk_;
}

std::uint64_t station::version() const {
  std::lock_guard<std::mutex> lk(mu_);
  return version_;
}

std::uint64_t station::wait_change(std::uint64_t seen, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lk(mu_);
  // The predicate is tested before waiting, so a change made since `seen` was read returns at
  // once. A reader that takes the counter first and the snapshot second may see a change twice but
  // does not miss one. After a time-out the result equals `seen`.
  changed_cv_.wait_for(lk, timeout, [&] { return version_ != seen; });
  return version_;
}

// The caller must hold mu_. Woken waiters can go on only after it is released, so they see the
// whole change even if more fields are written after this call.
void station::changed_locked() {
  ++version_;
  changed_cv_.notify_all();
}

// The caller must hold mu_. Setting the same status again still counts as a change and restarts
// `since`, from which the ticker measures its timed steps.
void station::set_status_locked(dispenser_state& d, int status) {
  d.prev_status = d.status;
  d.status = status;
  d.since = clock_type::now();
  // The volume must be right before this call. With 4000 ml delivered before a pause, fuelling
  // again sets the base to 4000, and two seconds at 1000 ml/s then give 6000.
  if (status == st_fuelling) d.fuel_base = d.volume;
  changed_locked();
}

void station::set_driver_version(int v) {
  std::lock_guard<std::mutex> lk(mu_);
  status_.driver_version = v;
  cfg_.driver_version = v;
  changed_locked();
}

bool station::set_price(int product_code, long price) {
  std::lock_guard<std::mutex> lk(mu_);
  for (auto& p : cfg_.products) {
    if (p.code == product_code) {
      // A started order keeps the price copied into its record. A reservation does not fix it:
      // start() reads the product's price again unless the command brings its own.
      p.price = price;
      changed_locked();
      return true;
    }
  }
  return false;
}

void station::set_fuel_rate(long ml_per_second) {
  std::lock_guard<std::mutex> lk(mu_);
  // Values of 0 or below become 1, which keeps the rule that from_json enforces.
  cfg_.fuel_rate = ml_per_second > 0 ? ml_per_second : 1;
}

void station::set_nozzle_delay(std::chrono::milliseconds d) {
  std::lock_guard<std::mutex> lk(mu_);
  // The ticker reads the delay on every pass, so a new value also applies to dispensers already
  // waiting in a ready or stopped state.
  cfg_.nozzle_delay_ms = static_cast<long>(d.count());
}

// Any code is accepted from any state, and the ticker carries on from it if the dispenser is
// configured. State 7 on a dispenser with a preset of 0 goes to 9 on the next pass and to 11 about
// 100 ms later.
void station::set_status(int n, int status) {
  if (n < 1 || n > 32) throw std::out_of_range("dispenser number " + std::to_string(n) + " is outside 1 to 32");
  std::lock_guard<std::mutex> lk(mu_);
  set_status_locked(trk_[n - 1], status);
}

// `fn` edits the live record while the mutex, which is not recursive, is held; a call back into
// the station would lock it a second time.
void station::update(int n, const std::function<void(dispenser_state&)>& fn) {
  if (n < 1 || n > 32) throw std::out_of_range("dispenser number " + std::to_string(n) + " is outside 1 to 32");
  std::lock_guard<std::mutex> lk(mu_);
  dispenser_state& d = trk_[n - 1];
  const int before = d.status;
  fn(d);
  // Does the bookkeeping of set_status_locked() for a status that `fn` changed, with a single step
  // of the change counter. Writing the same status again leaves `since` alone, so a running timed
  // step is not restarted.
  if (d.status != before) {
    d.prev_status = before;
    d.since = clock_type::now();
    if (d.status == st_fuelling) d.fuel_base = d.volume;
  }
  changed_locked();
}

int station::fill_unpaid(int n, int product_code, long long volume_ml) {
  if (n < 1 || n > 32) throw std::out_of_range("dispenser number " + std::to_string(n) + " is outside 1 to 32");
  std::lock_guard<std::mutex> lk(mu_);
  const product* p = product_by_code_locked(product_code);
  // Tested before anything is written, so an unknown product uses up no transaction number.
  if (p == nullptr) return -1;
  dispenser_state& d = trk_[n - 1];
  d.trannum = next_trannum_++;
  d.prod_code = p->code;
  d.prod_text = p->name;
  d.price = p->price;
  d.volume = volume_ml;
  // The preset equals the volume, so the record reads like a fill that ran to its end. 20000 ml at
  // 5210 gives an amount of 104200.
  d.preset_volume = volume_ml;
  d.amount = amount_of(volume_ml, p->price);
  d.state_flags |= 1;
  d.assigned_wplace = 0;
  d.nozzle = 0;
  set_status_locked(d, st_unpaid);
  return d.trannum;
}

// The pointer refers into cfg_ and is to be used only while mu_ is held, since set_price() changes
// the product it points to.
const product* station::product_by_code_locked(int code) const {
  for (const auto& p : cfg_.products)
    if (p.code == code) return &p;
  return nullptr;
}

const payment* station::payment_by_code_locked(int code) const {
  for (const auto& p : cfg_.payments)
    if (p.code == code) return &p;
  return nullptr;
}

// Goes from the dispenser's hoses through the product position to the product code. With the
// default station, code 95 on dispenser 3 gives hose 1, and code 92 gives false. `hose_num` may be
// null and is left untouched when nothing matches.
bool station::hose_for_locked(const dispenser_state& d, int prd, int* hose_num) const {
  for (const auto& dc : cfg_.dispensers) {
    if (dc.num != d.num) continue;
    for (const auto& h : dc.hoses) {
      // Checked again here because the constructor also takes configurations that did not pass
      // through from_json.
      if (h.product >= 0 && static_cast<size_t>(h.product) < cfg_.products.size() &&
          cfg_.products[h.product].code == prd) {
        if (hose_num) *hose_num = h.num;
        return true;
      }
    }
  }
  return false;
}

// ---- Commands --------------------------------------------------------------------------------------------

namespace {
// The codes in use: 1 bad order or lock kind, 2 no such dispenser, 3 wrong state, 4 product, 5
// payment kind, 12 held by another workplace.
station::reply refusal(int tcod, std::string txt) { return station::reply{0, tcod, std::move(txt), {}}; }
station::reply no_such_trk() { return refusal(2, "Нет такой ТРК"); }
station::reply busy(int status) { return refusal(3, "Состояние ТРК не позволяет (" + std::to_string(status) + ")"); }
}  // namespace

station::reply station::get_price(int prd, int pmt) const {
  std::lock_guard<std::mutex> lk(mu_);
  const product* p = product_by_code_locked(prd);
  if (p == nullptr) return refusal(4, "Неизвестный продукт");
  // The payment kind only has to exist; the price returned does not depend on it.
  if (payment_by_code_locked(pmt) == nullptr) return refusal(5, "Неизвестный вид оплаты");
  return reply{1, 0, "", {{"PRD", std::to_string(p->code)}, {"PRS", std::to_string(p->price)}}};
}

station::reply station::check(int n) const {
  std::lock_guard<std::mutex> lk(mu_);
  // The range is tested first, so the index is valid when `configured` is read. The commands below
  // open the same way and answer a bad number with a refusal, where the scripting calls throw.
  if (n < 1 || n > 32 || !trk_[n - 1].configured) return no_such_trk();
  const int s = trk_[n - 1].status;
  if (s != st_idle && s != st_idle_nozzle_up) return busy(s);
  // A default reply means success (res 1). Nothing is held for the caller: another client may take
  // the dispenser next, so reserve() tests the state again.
  return reply{};
}

station::reply station::reserve(int n, int prd, int pmt, int wplace) {
  std::lock_guard<std::mutex> lk(mu_);
  if (n < 1 || n > 32 || !trk_[n - 1].configured) return no_such_trk();
  dispenser_state& d = trk_[n - 1];
  if (d.status != st_idle && d.status != st_idle_nozzle_up) return busy(d.status);
  const product* p = product_by_code_locked(prd);
  if (p == nullptr) return refusal(4, "Неизвестный продукт");
  if (payment_by_code_locked(pmt) == nullptr) return refusal(5, "Неизвестный вид оплаты");
  if (!hose_for_locked(d, prd, nullptr)) return refusal(4, "Продукт не отпускается на этой ТРК");
  // All refusals come before this point, so a refused reservation changes nothing. The number goes
  // back as VAL, 1001 for the first one, and start() keeps it for the order that follows.
  d.trannum = next_trannum_++;
  d.assigned_wplace = wplace;
  d.prod_code = p->code;
  d.prod_text = p->name;
  d.price = p->price;
  d.payment_code = pmt;
  d.volume = 0;
  d.amount = 0;
  d.state_flags = 0;
  set_status_locked(d, st_busy);
  return reply{1, 0, "", {{"VAL", std::to_string(d.trannum)}}};
}

station::reply station::release(int n, int /*wplace*/) {
  std::lock_guard<std::mutex> lk(mu_);
  if (n < 1 || n > 32 || !trk_[n - 1].configured) return no_such_trk();
  dispenser_state& d = trk_[n - 1];
  // Releasing an idle dispenser succeeds without a change, so the command can be repeated.
  if (d.status == st_idle || d.status == st_idle_nozzle_up) return reply{};
  if (d.status == st_busy || is_ready(d.status)) {
    d.assigned_wplace = 0;
    d.nozzle = 0;
    set_status_locked(d, st_idle);
    return reply{};
  }
  // Same code as busy(), but the text tells the operator that settle() is what frees the
  // dispenser.
  if (d.status == st_unpaid) return refusal(3, "Требуется расчет с клиентом");
  return busy(d.status);
}

// Despite its name this changes state: a reserved dispenser goes back to idle. In any other state
// it succeeds and does nothing.
station::reply station::test_busy(int n) {
  std::lock_guard<std::mutex> lk(mu_);
  if (n < 1 || n > 32 || !trk_[n - 1].configured) return no_such_trk();
  dispenser_state& d = trk_[n - 1];
  if (d.status == st_busy) {
    d.assigned_wplace = 0;
    set_status_locked(d, st_idle);
  }
  return reply{};
}

station::reply station::change_payment(int n, int pmt) {
  std::lock_guard<std::mutex> lk(mu_);
  if (n < 1 || n > 32 || !trk_[n - 1].configured) return no_such_trk();
  if (payment_by_code_locked(pmt) == nullptr) return refusal(5, "Неизвестный вид оплаты");
  // Accepted in every state of the dispenser, so the payment kind can still change during a fill
  // or before it is settled.
  trk_[n - 1].payment_code = pmt;
  changed_locked();
  return reply{};
}

station::reply station::settle(int n) {
  std::lock_guard<std::mutex> lk(mu_);
  if (n < 1 || n > 32 || !trk_[n - 1].configured) return no_such_trk();
  dispenser_state& d = trk_[n - 1];
  if (d.status != st_unpaid) return refusal(3, "Нет неоплаченного отпуска на ТРК");
  // Settling also drops the payment lock, whichever workplace holds it. Volume, amount and
  // transaction number stay readable until the next reservation, order or unpaid fill overwrites
  // them.
  d.work_busy = 0;
  d.work_wplace = 0;
  d.state_flags = 0;
  d.assigned_wplace = 0;
  d.nozzle = 0;
  set_status_locked(d, st_idle);
  return reply{};
}

station::reply station::start(int n, int prd, int pmt, long long vol_ml, long prs, long long mny, int wplace) {
  std::lock_guard<std::mutex> lk(mu_);
  if (n < 1 || n > 32 || !trk_[n - 1].configured) return no_such_trk();
  dispenser_state& d = trk_[n - 1];
  // An order may follow a reservation or come straight to an idle dispenser. A reservation accepts
  // it only from the workplace that made it.
  const bool reserved = d.status == st_busy;
  if (!reserved && d.status != st_idle && d.status != st_idle_nozzle_up) return busy(d.status);
  if (reserved && d.assigned_wplace != wplace)
    return refusal(12, "ТРК зарезервирована р.м. N" + std::to_string(d.assigned_wplace));
  const product* p = product_by_code_locked(prd);
  if (p == nullptr) return refusal(4, "Неизвестный продукт");
  if (payment_by_code_locked(pmt) == nullptr) return refusal(5, "Неизвестный вид оплаты");
  if (!hose_for_locked(d, prd, nullptr)) return refusal(4, "Продукт не отпускается на этой ТРК");
  const long price = prs > 0 ? prs : p->price;
  long long preset = vol_ml;
  // A volume takes precedence; money is used only without one. 100000 at price 5210 gives 19193
  // ml, rounded down, and amount_of() makes that 99996, so the fill does not cost more than the
  // money given.
  if (preset <= 0 && mny > 0 && price > 0) preset = mny * 1000 / price;
  if (preset <= 0) return refusal(1, "Не задан объем или сумма заказа");
  if (!reserved) d.trannum = next_trannum_++;
  d.assigned_wplace = wplace;
  d.prod_code = p->code;
  d.prod_text = p->name;
  d.price = price;
  d.payment_code = pmt;
  d.preset_volume = preset;
  d.volume = 0;
  d.amount = 0;
  d.nozzle = 0;
  // From here the ticker takes over: it lifts the nozzle after the delay and runs the fill up to
  // preset_volume.
  set_status_locked(d, st_ready_order);
  return reply{};
}

station::reply station::stop(int n) {
  std::lock_guard<std::mutex> lk(mu_);
  if (n < 1 || n > 32 || !trk_[n - 1].configured) return no_such_trk();
  dispenser_state& d = trk_[n - 1];
  if (is_ready(d.status)) {
    // With a workplace set, the dispenser returns to reserved and not to idle, so that workplace
    // can send a new order under the same transaction number.
    set_status_locked(d, d.assigned_wplace != 0 ? st_busy : st_idle);
  } else if (d.status == st_fuelling || d.status == st_paused) {
    // Only marks the stop; the ticker later chooses between unpaid and idle. A repeated stop
    // matches neither branch and so does not restart the delay.
    set_status_locked(d, st_stopped);
  }
  return reply{};
}

station::reply station::payment_lock(int trk, int typ, int wplace) {
  std::lock_guard<std::mutex> lk(mu_);
  if (trk < 1 || trk > 32 || !trk_[trk - 1].configured) return no_such_trk();
  if (typ < 0 || typ > 2) return refusal(1, "Неизвестный вид блокировки");
  dispenser_state& d = trk_[trk - 1];
  // Applies to unlocking (typ 0) as well: only the holder can give the lock up, while it may take
  // it again freely. The lock is separate from the dispenser's status.
  if (d.work_busy != 0 && d.work_wplace != wplace)
    return refusal(12, "Уже идет работа с кассой на р.м. N" + std::to_string(d.work_wplace));
  d.work_busy = typ != 0 ? 1 : 0;
  d.work_wplace = typ != 0 ? wplace : 0;
  changed_locked();
  return reply{};
}

// ---- Ticker ----------------------------------------------------------------------------------------------

void station::tick_loop() {
  std::unique_lock<std::mutex> lk(mu_);
  while (!stopping_) {
    // Needs no predicate: an early wake-up costs one extra pass, and the steps depend on elapsed
    // time, not on the number of passes. The mutex is free only during this wait.
    stop_cv_.wait_for(lk, std::chrono::milliseconds(10));
    if (stopping_) break;
    advance_locked(clock_type::now());
  }
}

// The caller holds mu_. Every timed step is measured from `since`, which each status change
// resets. With the default delay and rate, 20000 ml takes about 300 ms of waiting, 20 s of
// fuelling and 100 ms in state 9 before it is unpaid. A paused dispenser matches no branch and
// stays until a call changes it.
void station::advance_locked(clock_type::time_point now) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  for (dispenser_state& d : trk_) {
    if (!d.configured) continue;
    const long long in_state = duration_cast<milliseconds>(now - d.since).count();
    if (is_ready(d.status)) {
      // With a negative delay the order stays ready until it is stopped, released or changed by a
      // script.
      if (cfg_.nozzle_delay_ms >= 0 && in_state >= cfg_.nozzle_delay_ms) {
        // Stays 1 when no hose carries the product, as may happen when a script sets a ready state
        // without an order.
        int hose_num = 1;
        hose_for_locked(d, d.prod_code, &hose_num);
        d.nozzle = hose_num;
        set_status_locked(d, st_fuelling);
      }
    } else if (d.status == st_fuelling) {
      // d.since is when fuel began to flow (or flowed again after a pause); fuel_base was delivered before.
      const long long delivered = std::min(d.preset_volume, d.fuel_base + in_state * cfg_.fuel_rate / 1000);
      // The volume comes from the total time in this state, so a late pass loses no fuel: 1234 ms
      // at 1000 ml/s is 1234 ml, cut to 1200 by such a preset. An equal volume does not wake the
      // readers.
      if (delivered != d.volume) {
        d.volume = delivered;
        d.amount = amount_of(d.volume, d.price);
        changed_locked();
      }
      // Runs after the volume and amount are stored, so the end of the fill is reported with its
      // final figures.
      if (d.volume >= d.preset_volume) set_status_locked(d, st_fuelled);
    } else if (d.status == st_fuelled) {
      // Holds state 9 for 100 ms, which gives readers time to see the end of delivery before it
      // becomes unpaid.
      if (in_state >= 100) {
        d.state_flags |= 1;
        set_status_locked(d, st_unpaid);
      }
    } else if (d.status == st_stopped) {
      // A negative delay stands for a nozzle that is never lifted and cannot time a hang-up, so
      // 100 ms is used and the stop still completes.
      const long delay = cfg_.nozzle_delay_ms >= 0 ? cfg_.nozzle_delay_ms : 100;
      if (in_state >= delay) {
        d.nozzle = 0;
        // Delivered fuel has to be settled, so the workplace stays on the record; with nothing
        // delivered the dispenser is freed at once.
        if (d.volume > 0) {
          d.state_flags |= 1;
          set_status_locked(d, st_unpaid);
        } else {
          d.assigned_wplace = 0;
          set_status_locked(d, st_idle);
        }
      }
    }
  }
}

}  // namespace emu
}  // namespace zarnik
