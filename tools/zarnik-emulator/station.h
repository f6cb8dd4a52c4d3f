// The simulated filling station behind the Zarnik-server emulator: its configuration (products with
// prices, payment kinds, tanks, dispensers with hoses) and the live state of its 32 dispensers, which the
// command port changes (reserve, start, stop, settle, release, payment lock) and which a ticker advances
// while a dispenser fuels. A monitoring stream reads it through snapshot() and wait_change().
// Thread-safety: every member function of station may be called from any thread at once (one mutex).
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace zarnik {
namespace emu {

// ---- Configuration ---------------------------------------------------------------------------------------

struct product {
  int num = 0;
  std::string name;
  int code = 0;     // the code of orders, prices and dispenser records (PRD)
  int type = 0;
  long price = 0;   // hundredths of the currency unit per litre
  int tax = 0;
  int color = 0;
};

struct payment {
  int num = 0;
  std::string name;
  int code = 0;  // PMT of the commands
  int type = 0;
  int set = 0;
  int color = 0;
  int flg = 0;
  int pos = 0;
};

struct tank {
  int num = 0;
  int code = 0;  // product code held in the tank
  long volume = 0;
};

struct hose {
  int num = 0;
  int tank = 0;
  int product = 0;  // 0-based position in station_config::products (PROD of the {PUMP} lines)
};

struct dispenser_config {
  int num = 0;  // 1 to 32
  int type = 1;
  int minaus = 0;
  std::vector<hose> hoses;
};

struct station_config {
  std::vector<product> products;
  std::vector<payment> payments;
  std::vector<tank> tanks;
  std::vector<dispenser_config> dispensers;
  int driver_version = 2;     // item 7 of the station status; above 1 the payment lock is used
  long fuel_rate = 1000;      // millilitres per second while fuelling
  long nozzle_delay_ms = 300; // from "ready to start" to fuel flowing, and from a stop to the nozzle hung up;
                              // negative: the nozzle is never lifted (a customer who does not come)

  // Four products, three payment kinds, three tanks, four dispensers.
  static station_config defaults();
  // From the station file's JSON (members as the fields above; "products", "payments", "tanks",
  // "dispensers" with "hoses"); members that are absent take the defaults of the field. Throws
  // std::runtime_error naming the member for a wrong type, a dispenser number outside 1 to 32 or twice, a
  // hose product outside the product list, or a duplicate product code.
  static station_config from_json(const nlohmann::json& j);
  nlohmann::json to_json() const;
};

// ---- Live state ------------------------------------------------------------------------------------------

// Dispenser state codes.
enum trk_status : int {
  st_no_controller = 0, st_no_link = 1, st_idle_nozzle_up = 2, st_idle = 3, st_ready_program = 4,
  st_ready_controller = 5, st_ready_order = 6, st_fuelling = 7, st_paused = 8, st_fuelled = 9,
  st_busy = 10, st_unpaid = 11, st_init = 12, st_off = 13, st_stopped = 14, st_emergency = 15, st_blocked = 16
};

// One dispenser as a monitoring stream reports it (T line fields) plus what the emulator keeps for it.
struct dispenser_state {
  int num = 0;
  bool configured = false;
  int t1 = 0, t2 = -1, t3 = -1;
  int status = st_no_link;
  int prev_status = -1;
  int nozzle = 0;          // hose number while the nozzle is lifted
  int state_flags = 0;     // bit 0: the fill may be paid through this system afterwards
  int assigned_wplace = 0; // workplace that reserved or started the dispenser
  int work_wplace = 0;     // workplace that holds the payment lock
  int work_busy = 0;       // 1 while a payment lock is held
  std::array<long long, 4> p{{-1, -1, -1, -1}};
  int p4 = 0, p5 = -1;
  int trannum = 0;         // transaction number of the current (or last) fill
  long long volume = 0;    // millilitres of the current (or last) fill
  long long amount = 0;    // hundredths of the currency unit
  int prod_code = -1;
  std::string prod_text;
  int w_code = -1;
  std::string w_text;
  int autostart_flag = 0, e2_flag = 0, autocafe_flag = 0;
  // The order being fuelled.
  long long preset_volume = 0;  // millilitres the dispenser stops at
  long long fuel_base = 0;      // millilitres delivered before fuel last began to flow
  long price = 0;               // per litre, hundredths
  int payment_code = -1;
  std::chrono::steady_clock::time_point since{};  // when the status was last set
};

struct station_status {
  long long d0 = 1;
  std::string d1 = "ZEMU", d2 = "1.0";
  long long d3 = 0, d4 = 0;
  int d5 = 0, d6 = 0;
  int driver_version = 2;
};

class station {
 public:
  // Dispensers of the configuration start idle (3), the others without link (1). Starts the ticker.
  explicit station(station_config cfg = station_config::defaults());
  ~station();  // stops the ticker
  station(const station&) = delete;
  station& operator=(const station&) = delete;

  station_config config() const;
  station_status status() const;
  // REQUIRES 1 <= n <= 32 (else std::out_of_range).
  dispenser_state dispenser(int n) const;
  std::array<dispenser_state, 32> snapshot() const;
  // A counter that grows with every change of the state; wait_change blocks until it differs from `seen`
  // or the time-out passes, and returns the counter then.
  std::uint64_t version() const;
  std::uint64_t wait_change(std::uint64_t seen, std::chrono::milliseconds timeout) const;

  // ---- Scripting (tests, demo) ----
  void set_driver_version(int v);
  // Sets the product's price (by code); false when there is no such product.
  bool set_price(int product_code, long price);
  void set_fuel_rate(long ml_per_second);
  void set_nozzle_delay(std::chrono::milliseconds d);  // negative: never lifted
  // Sets dispenser n's status (REQUIRES 1 <= n <= 32).
  void set_status(int n, int status);
  // Any change of dispenser n under the station's lock; `fn` must not call back into the station.
  void update(int n, const std::function<void(dispenser_state&)>& fn);
  // A fill made at the dispenser without an order of this system: status 11 with `volume_ml` of the product,
  // a new transaction number, state flag bit 0 set (it may be paid through this system). Returns the
  // transaction number, or -1 for an unknown product code.
  int fill_unpaid(int n, int product_code, long long volume_ml);

  // ---- Controller commands (the command port calls these; each returns a reply) ----
  struct reply {
    int res = 1;
    int tcod = 0;
    std::string txt;
    std::vector<std::pair<std::string, std::string>> values;  // items after TXT, e.g. PRD, PRS, VAL
  };
  reply get_price(int prd, int pmt) const;
  reply check(int n) const;
  reply reserve(int n, int prd, int pmt, int wplace);
  reply release(int n, int wplace);
  reply test_busy(int n);
  reply change_payment(int n, int pmt);
  reply settle(int n);
  reply start(int n, int prd, int pmt, long long vol_ml, long prs, long long mny, int wplace);
  reply stop(int n);
  reply payment_lock(int trk, int typ, int wplace);

 private:
  void tick_loop();
  void advance_locked(std::chrono::steady_clock::time_point now);
  void set_status_locked(dispenser_state& d, int status);
  void changed_locked();
  const product* product_by_code_locked(int code) const;
  const payment* payment_by_code_locked(int code) const;
  bool hose_for_locked(const dispenser_state& d, int prd, int* hose_num) const;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_cv_;
  station_config cfg_;
  station_status status_;
  std::array<dispenser_state, 32> trk_;
  std::uint64_t version_ = 1;
  int next_trannum_ = 1001;
  bool stopping_ = false;
  std::condition_variable stop_cv_;
  std::thread ticker_;
};

}  // namespace emu
}  // namespace zarnik
