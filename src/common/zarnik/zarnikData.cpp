// Reply-line parser and configuration record parsers of the controller client.
//
// Everything that comes from the Zarnik server is outside input: no item of a line, however malformed, may
// make these functions throw. A half-read command in a plugin would otherwise leave a dispenser reserved
// or running with nobody to release it.
#include "common/zarnik/zarnikData.h"

#include "common/util/_str.h"

namespace zarnik {
namespace data {

namespace {

// A numeric item of the tank and dispenser records: a value that is not a number (or no value) gives -1.
int int_or_minus_one(const std::vector<std::string>& pieces) {
  // The size test comes first because an item without "=" gives a single piece, and pieces[1]
  // would then lie past the end. "COD" and "COD=x" both end as -1, which differs from the 0 of a
  // field that the line never named.
  int v = -1;
  if (pieces.size() < 2 || common::_str::_stoi(pieces[1], &v, nullptr, 10) != 0) return -1;
  return v;
}

long long_or_minus_one(const std::vector<std::string>& pieces) {
  long v = -1;
  if (pieces.size() < 2 || common::_str::_stol(pieces[1], &v, nullptr, 10) != 0) return -1;
  return v;
}

// Tests the prefix only: "NUMBER=3" passes too, but then leaves the NUM field alone, because the
// parsers compare the whole name. A line shorter than three characters compares unequal and does
// not throw.
bool begins_with_num(const std::string& line) { return line.compare(0, 3, "NUM") == 0; }

// Products and payments separate their items by ";" or ":" alike.
std::vector<std::string> items_of(std::string line) {
  // The line was taken by value, so the caller's text stays as it was. A ":" inside a value
  // separates as well: "NAME=A:B" becomes the items "NAME=A" and "B".
  for (char& c : line) {
    if (c == ':') c = ';';
  }
  return common::_str::split(line, ';');
}

// A product or payment record line: -1 unless it begins with NUM; otherwise every item goes to
// set(name, item, rec), name being the item up to its "=", and the record is appended to `to` (0).
template <class Rec, class Set>
int read_named_rec(const std::string& line, std::vector<Rec>& to, Set set) {
  if (line.empty() || !begins_with_num(line)) return -1;
  Rec rec;
  // For an item without "=", find gives npos and substr returns the whole item, so the name is
  // then the item itself. Nothing here can stop the record half-way: unusable items only leave
  // their fields at the defaults.
  for (const std::string& item : items_of(line)) set(item.substr(0, item.find('=')), item, rec);
  to.push_back(std::move(rec));
  return 0;
}

}  // namespace

// Serves both as the start of a parse and as its way out on a malformed item, so a field added to
// the record must be reset here too, or it would carry over from one reply to the next.
cntlMsgResult& cmdMsgResult_clear(cntlMsgResult& res) {
  res.empty = true;
  res.RES = -1;
  res.Cmd.clear();
  res.Len.clear();
  res.TCOD.clear();
  res.TXT.clear();
  res.vlist.clear();
  res.crc.clear();
  return res;
}

// Example: "@0025STAT;RES=0;TXT=ok;$1A2B" gives Len "0025", Cmd "STAT", RES 0, TXT "ok", crc
// "1A2B" and two vlist items, RES and TXT. Header and checksum items are recognised by their first
// character and never enter vlist.
int parse_to_cntlres(const std::string& line, cntlMsgResult& res) {
  if (line.empty()) return kParseEmpty;
  const std::vector<std::string> items = common::_str::split(line, ';');
  if (items.empty()) return kParseEmpty;

  // Comes after the two empty checks, so that an empty line leaves the previous reply in place.
  cmdMsgResult_clear(res);
  for (const std::string& item : items) {
    if (item.empty()) continue;
    if (item[0] == '@') {
      // The comma expression clears res and then returns the code. The length test also keeps
      // substr(5) in range: "@0025" has exactly five characters and gives an empty Cmd.
      if (item.size() < 5) return cmdMsgResult_clear(res), kParseMalformed;
      res.Len = item.substr(1, 4);
      res.Cmd = item.substr(5);
      continue;
    }
    if (item[0] == '$') {
      res.crc = item.substr(1);
      continue;
    }
    const std::vector<std::string> pieces = common::_str::split(item, '=');
    // An item with no name, such as "=5", is dropped rather than reported as malformed.
    if (pieces.empty() || pieces[0].empty()) continue;
    cntlMsgEm em{pieces[0], pieces.size() > 1 ? pieces[1] : std::string()};
    if (em.name == "RES") {
      // "RES=" keeps -1 and still enters vlist; only text that is present but not a number rejects
      // the line. If RES appears twice, the later non-empty value wins, while vlist keeps both.
      if (!em.value.empty()) {
        int v = -1;
        if (common::_str::_stoi(em.value, &v, nullptr, 10) != 0) return cmdMsgResult_clear(res), kParseMalformed;
        res.RES = v;
      }
    } else if (em.name == "TCOD") {
      res.TCOD = em.value;
    } else if (em.name == "TXT") {
      res.TXT = em.value;
    }
    // The move has to follow the branches above, which still read em.value.
    res.vlist.push_back(std::move(em));
  }
  // Set last, so that every malformed exit above leaves empty at true.
  res.empty = false;
  return 0;
}

// ---- Record parsers --------------------------------------------------------------------------------------

void _read_par_vals_int(const std::string& item, std::string& name, int& value) {
  if (item.empty()) return;
  const std::vector<std::string> pieces = common::_str::split(item, '=');
  if (pieces.empty()) return;
  name = pieces[0];
  if (pieces.size() > 1) {
    // Parsing goes into a local, so a failed conversion cannot disturb the caller's value.
    int v = 0;
    if (common::_str::_stoi(pieces[1], &v, nullptr, 10) == 0) value = v;
  }
}

void _read_par_vals_long(const std::string& item, std::string& name, long& value) {
  if (item.empty()) return;
  const std::vector<std::string> pieces = common::_str::split(item, '=');
  if (pieces.empty()) return;
  name = pieces[0];
  if (pieces.size() > 1) {
    long v = 0;
    if (common::_str::_stol(pieces[1], &v, nullptr, 10) == 0) value = v;
  }
}

void _read_par_vals_str(const std::string& item, std::string& name, std::string& value) {
  if (item.empty()) return;
  const std::vector<std::string> pieces = common::_str::split(item, '=');
  if (pieces.empty()) return;
  name = pieces[0];
  if (pieces.size() > 1) value = pieces[1];
}

// The name chooses the field; n only receives the same name again and is dropped. Items with other
// names are ignored. Example: "NUM=1;NAME=A95:COD=5;PRICE=5410" gives NUM 1, NAME "A95", COD 5 and
// PRICE 5410, with TYP, TAX and COLOR left at 0.
int _read_prods_rec(const std::string& line, std::vector<acfg_prod_data>& to) {
  return read_named_rec(line, to, [](const std::string& name, const std::string& item, acfg_prod_data& rec) {
    std::string n;
    if (name == "NUM") _read_par_vals_int(item, n, rec.NUM);
    else if (name == "NAME") _read_par_vals_str(item, n, rec.NAME);
    else if (name == "COD") _read_par_vals_int(item, n, rec.COD);
    else if (name == "TYP") _read_par_vals_int(item, n, rec.TYP);
    else if (name == "COLOR") _read_par_vals_int(item, n, rec.COLOR);
    else if (name == "TAX") _read_par_vals_int(item, n, rec.TAX);
    else if (name == "PRICE") _read_par_vals_long(item, n, rec.PRICE);
  });
}

// Works as for products, with its own set of fields. When a name is repeated in the line, the
// later usable value replaces the earlier one.
int _read_payms_rec(const std::string& line, std::vector<acfg_paym_data>& to) {
  return read_named_rec(line, to, [](const std::string& name, const std::string& item, acfg_paym_data& rec) {
    std::string n;
    if (name == "NUM") _read_par_vals_int(item, n, rec.NUM);
    else if (name == "NAME") _read_par_vals_str(item, n, rec.NAME);
    else if (name == "COD") _read_par_vals_int(item, n, rec.COD);
    else if (name == "TYP") _read_par_vals_int(item, n, rec.TYP);
    else if (name == "SET") _read_par_vals_int(item, n, rec.SET);
    else if (name == "COLOR") _read_par_vals_int(item, n, rec.COLOR);
    else if (name == "FLG") _read_par_vals_int(item, n, rec.FLG);
    else if (name == "POS") _read_par_vals_int(item, n, rec.POS);
  });
}

int _read_tanks_rec(const std::string& line, std::vector<acfg_tank_data>& to) {
  if (line.empty() || !begins_with_num(line)) return -1;
  // Fields start at 0 and turn to -1 only when named with an unusable value: "NUM=2;COD=x" gives
  // NUM 2, COD -1 and VOL 0.
  acfg_tank_data rec;
  for (const std::string& item : items_of(line)) {
    const std::vector<std::string> pieces = common::_str::split(item, '=');
    if (pieces.empty()) continue;
    if (pieces[0] == "NUM") rec.NUM = int_or_minus_one(pieces);
    else if (pieces[0] == "COD") rec.COD = int_or_minus_one(pieces);
    else if (pieces[0] == "VOL") rec.VOL = long_or_minus_one(pieces);
  }
  to.push_back(std::move(rec));
  return 0;
}

int _read_pumps_rec(const std::string& line, std::vector<acfg_pump_data>& to) {
  if (line.empty() || !begins_with_num(line)) return -1;
  const std::string head = line.substr(0, line.find(';'));
  // Example: "NUM=1:TYP=2:S=1:TANK=4:PROD=0:S=2:PROD=1" is cut into "NUM=1:TYP=2",
  // "1:TANK=4:PROD=0" and "2:PROD=1". The second hose gets number 2, product 1 and, by carry, tank
  // 4.
  const std::vector<std::string> parts = common::_str::split(head, std::string(":S="));

  acfg_pump_data rec;
  // What a hose part does not give it takes from the hose before it; the first hose starts unknown.
  acfg_hose_data carry{-1, -1, -1};
  for (size_t p = 0; p < parts.size(); ++p) {
    const std::vector<std::string> items = common::_str::split(parts[p], ':');
    if (p == 0) {
      for (const std::string& item : items) {
        const std::vector<std::string> pieces = common::_str::split(item, '=');
        if (pieces.empty()) continue;
        if (pieces[0] == "NUM") rec.NUM = int_or_minus_one(pieces);
        else if (pieces[0] == "TYP") rec.TYP = int_or_minus_one(pieces);
        else if (pieces[0] == "MINAUS") rec.MINAUS = int_or_minus_one(pieces);
      }
      continue;
    }
    acfg_hose_data hose = carry;
    for (size_t i = 0; i < items.size(); ++i) {
      if (i == 0) {
        int num = 0;
        // The hose number stands first in its part and has no name. If it cannot be read, the
        // number copied from carry stays.
        if (common::_str::_stoi(items[0], &num, nullptr, 10) == 0) hose.num = num;
        continue;
      }
      const std::vector<std::string> pieces = common::_str::split(items[i], '=');
      if (pieces.empty()) continue;
      // A TANK that is present but not a number gives -1, not the carried tank, and that -1 is
      // then what the next hose inherits.
      if (pieces[0] == "TANK") hose.tank = int_or_minus_one(pieces);
      else if (pieces[0] == "PROD") hose.prod = int_or_minus_one(pieces);
    }
    rec.hoses.push_back(hose);
    carry = hose;
  }
  to.push_back(std::move(rec));
  return 0;
}

// ---- Release ---------------------------------------------------------------------------------------------

void release_products_list(std::vector<acfg_prod_data>& v) { v.clear(); }
void release_payments_list(std::vector<acfg_paym_data>& v) { v.clear(); }
void release_tanks_list(std::vector<acfg_tank_data>& v) { v.clear(); }
void release_hoses_list(std::vector<acfg_hose_data>& v) { v.clear(); }

void release_pumps_list(std::vector<acfg_pump_data>& v) {
  for (acfg_pump_data& p : v) release_hoses_list(p.hoses);
  v.clear();
}

// The record parsers append, so a configuration that is to be filled again must be emptied first,
// or the old records would stay in front of the new ones.
void release_acfg_data(acfg_data& cfg) {
  release_pumps_list(cfg.pumps);
  release_tanks_list(cfg.tanks);
  release_payments_list(cfg.payments);
  release_products_list(cfg.products);
}

}  // namespace data
}  // namespace zarnik
