// Records of the controller client: the parsed reply to one command of the Zarnik server's command port
// (cntlMsgResult), and the station configuration and prices read from its configuration and price blocks
// (acfg_data), with the pure parsers that fill them.
// Thread-safety: plain values and functions without state; a record is used by one thread at a time, the
// functions may run on many threads at once.
#pragma once

#include <string>
#include <vector>

namespace zarnik {
namespace data {

// ---- Reply of one command --------------------------------------------------------------------------------

// One NAME=VALUE item of a reply line.
struct cntlMsgEm {
  std::string name;   // text before the first "=" of the item
  std::string value;  // text between the first and the next "=" (or the end); "" when the item has no "="
};

// The parsed reply of one command. A new one is in the cleared state (as cmdMsgResult_clear leaves it).
struct cntlMsgResult {
  bool empty = true;             // false once a reply line has been parsed into it
  int RES = -1;                  // value of RES; -1 when cleared and when the line has no (or an empty) RES
  std::string Cmd;               // command name of the reply, from the header item
  std::string Len;               // the header's four-character length field, as text (not tested)
  std::string TCOD;              // the server's result code
  std::string TXT;               // the server's message text
  std::vector<cntlMsgEm> vlist;  // every NAME=VALUE item in order of appearance (RES, TCOD, TXT included)
  std::string crc;               // text after "$" of the checksum item (not tested)
};

// Result codes of parse_to_cntlres.
constexpr int kParseEmpty = -1;      // empty line (or no item): res untouched
constexpr int kParseMalformed = -2;  // a RES that is not a number or does not fit an int, or a header item
                                     // shorter than five characters: res is left cleared

// Parses one reply line ("@LLLLCMD;NAME=VALUE;...;$crc", items cut at ";") into res, which is cleared first,
// so after a reply of several lines res holds only the last line's items. Returns 0 when parsed;
// kParseEmpty for an empty line (res untouched); kParseMalformed for a line with a malformed item (res
// cleared, so that no half-read RES of such a line is ever taken for an answer). Never throws for any input.
int parse_to_cntlres(const std::string& line, cntlMsgResult& res);

// Resets res to the cleared state: empty true, RES -1, texts and vlist empty. Returns res.
cntlMsgResult& cmdMsgResult_clear(cntlMsgResult& res);

// ---- Station configuration and prices --------------------------------------------------------------------
// Every numeric field starts at 0; fields a record line does not set keep that value.

struct acfg_prod_data {  // product ({PROD} of ACFG, {PRICES} of APRS)
  int NUM = 0;
  std::string NAME;
  int COD = 0;     // product code used by orders, prices and dispenser records
  int TYP = 0;
  long PRICE = 0;  // hundredths of the currency unit
  int TAX = 0;
  int COLOR = 0;
};

struct acfg_paym_data {  // payment kind ({PAYM})
  int NUM = 0;
  std::string NAME;
  int COD = 0;  // the code that commands send as PMT
  int TYP = 0;
  int SET = 0;
  int COLOR = 0;
  int FLG = 0;
  int POS = 0;
};

struct acfg_tank_data {  // tank ({TANK})
  int NUM = 0;
  int COD = 0;
  long VOL = 0;
};

struct acfg_hose_data {  // one hose of a dispenser
  int num = 0;   // hose number
  int tank = 0;  // tank number (-1: not a number, or not given for the line's first hose)
  int prod = 0;  // position of the hose's product in acfg_data::products, counted from 0 (-1 as for tank).
                 // Kept as the server sent it: a reader checks it against products.size() before use.
};

struct acfg_pump_data {  // dispenser ({PUMP})
  int NUM = 0;  // dispenser number
  int TYP = 0;
  int MINAUS = 0;
  std::vector<acfg_hose_data> hoses;
};

// The station configuration; the parsers append, so a caller passes a fresh one per request.
struct acfg_data {
  std::vector<acfg_prod_data> products;
  std::vector<acfg_paym_data> payments;
  std::vector<acfg_tank_data> tanks;
  std::vector<acfg_pump_data> pumps;
};

// Record-line parsers. Each appends one record to `to` and returns 0, or returns -1 (nothing appended) when
// the line is empty or does not begin with "NUM". Products and payments: items separated by ";" or ":",
// a non-numeric value leaves the field at 0. Tanks: a named field whose value is not a number becomes -1.
// Dispensers: only the text before the first ";" counts, cut at every ":S="; the first part holds the
// dispenser's items, each further part is one hose ("num:TANK=t:PROD=p"); a hose part that lacks TANK or
// PROD (or a number as its hose number) repeats the previous hose's value, -1 for the first hose.
int _read_prods_rec(const std::string& line, std::vector<acfg_prod_data>& to);
int _read_payms_rec(const std::string& line, std::vector<acfg_paym_data>& to);
int _read_tanks_rec(const std::string& line, std::vector<acfg_tank_data>& to);
int _read_pumps_rec(const std::string& line, std::vector<acfg_pump_data>& to);

// Cut `item` at "=": an empty item leaves name and value untouched; otherwise name becomes the first piece
// and, when a second piece exists, it becomes the value (int and long: parsed as decimal; a failed parse
// leaves the value as it was).
void _read_par_vals_int(const std::string& item, std::string& name, int& value);
void _read_par_vals_long(const std::string& item, std::string& name, long& value);
void _read_par_vals_str(const std::string& item, std::string& name, std::string& value);

// Empty the lists (release_pumps_list and release_acfg_data empty each dispenser's hoses first).
void release_products_list(std::vector<acfg_prod_data>& v);
void release_payments_list(std::vector<acfg_paym_data>& v);
void release_tanks_list(std::vector<acfg_tank_data>& v);
void release_hoses_list(std::vector<acfg_hose_data>& v);
void release_pumps_list(std::vector<acfg_pump_data>& v);
void release_acfg_data(acfg_data& cfg);

// ---- Dispenser-state segment -----------------------------------------------------------------------------
// The segment's layout (header, dispenser record, whole segment) is defined with the segment itself; the
// controller client only holds a pointer to it.
struct zarStatus_t;
struct trkState_t;
struct sharedTrk_t;

}  // namespace data
}  // namespace zarnik
