// The reply-line parser and the configuration record parsers, without a connection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/zarnik/zarnikData.h"

using namespace zarnik::data;

namespace {

// Joins the parsed items as "name=value|" in list order, so a single string comparison checks
// names, values, order and count together. An item with no value still shows, as in "FLAG=|".
std::string vlist_text(const cntlMsgResult& r) {
  std::string s;
  for (const auto& e : r.vlist) s += e.name + "=" + e.value + "|";
  return s;
}

}  // namespace

// A RES of -1 marks a line that gave no usable number. The number and the item list are checked
// apart because they can differ: "RES= 12abc" reads as 12 while the list keeps the raw " 12abc".
TEST(ParseReply, LinesAsTable) {
  struct row {
    std::string line;
    int rc;
    int RES;
    // The list holds only items that have a name: "FLAG;=5;;RES=2" gives "FLAG=|RES=2|", with "=5"
    // and the empty item dropped. A value ends at a second "=", so "TXT=a=b" gives "a".
    std::string Cmd, Len, TCOD, TXT, crc, vlist;
  };
  const std::vector<row> rows = {
      {"@0023REGM;RES=1;TCOD=0;TXT=;$1A2B", 0, 1, "REGM", "0023", "0", "", "1A2B", "RES=1|TCOD=0|TXT=|"},
      {"TXT=a=b", 0, -1, "", "", "", "a", "", "TXT=a|"},
      {"FLAG;=5;;RES=2", 0, 2, "", "", "", "", "", "FLAG=|RES=2|"},
      {"RES=;PRD=95;PRS=5690;", 0, -1, "", "", "", "", "", "RES=|PRD=95|PRS=5690|"},
      {"RES= 12abc", 0, 12, "", "", "", "", "", "RES= 12abc|"},
      {"@0000STOP;RES=-3;$", 0, -3, "STOP", "0000", "", "", "", "RES=-3|"},
      {"@1234", 0, -1, "", "1234", "", "", "", ""},
      {"res=1;Res=1", 0, -1, "", "", "", "", "", "res=1|Res=1|"},
      // Malformed items: never an exception, the line counts as unparsable and leaves nothing behind.
      {"@0023REGM;RES=abc;", kParseMalformed, -1, "", "", "", "", "", ""},
      {"@0023REGM;RES=99999999999;", kParseMalformed, -1, "", "", "", "", "", ""},
      {"RES=1;TXT=ok;@12", kParseMalformed, -1, "", "", "", "", "", ""},
      {"@;RES=1", kParseMalformed, -1, "", "", "", "", "", ""},
  };
  for (const auto& r : rows) {
    cntlMsgResult res;
    EXPECT_EQ(parse_to_cntlres(r.line, res), r.rc) << r.line;
    EXPECT_EQ(res.RES, r.RES) << r.line;
    EXPECT_EQ(res.Cmd, r.Cmd) << r.line;
    EXPECT_EQ(res.Len, r.Len) << r.line;
    EXPECT_EQ(res.TCOD, r.TCOD) << r.line;
    EXPECT_EQ(res.TXT, r.TXT) << r.line;
    EXPECT_EQ(res.crc, r.crc) << r.line;
    EXPECT_EQ(vlist_text(res), r.vlist) << r.line;
    // The flag follows the return code, not the item count: "@1234" parses to an empty list and is
    // still not "empty".
    EXPECT_EQ(res.empty, r.rc != 0) << r.line;
  }
}

// An empty line is the one input that leaves the earlier result standing; a non-empty line, good
// or malformed, starts from the defaults.
TEST(ParseReply, EmptyLineLeavesResultAndEachLineStartsClean) {
  cntlMsgResult res;
  ASSERT_EQ(parse_to_cntlres("@0023REGM;RES=1;TCOD=0;TXT=x;", res), 0);
  EXPECT_EQ(parse_to_cntlres("", res), kParseEmpty);
  EXPECT_EQ(res.RES, 1);
  EXPECT_EQ(res.TXT, "x");
  ASSERT_EQ(parse_to_cntlres("PRD=95", res), 0);
  EXPECT_EQ(res.RES, -1);
  EXPECT_EQ(res.Cmd, "");
  EXPECT_EQ(vlist_text(res), "PRD=95|");
  // A malformed line after a good one must not leave the good one's RES 1 behind.
  ASSERT_EQ(parse_to_cntlres("@0023REGM;RES=1;", res), 0);
  // RES=1 comes before the bad item in this same line, so the -1 below also shows that values read
  // ahead of the failure are dropped.
  EXPECT_EQ(parse_to_cntlres("@0023REGM;RES=1;RES=x", res), kParseMalformed);
  EXPECT_EQ(res.RES, -1);
  EXPECT_TRUE(cmdMsgResult_clear(res).empty);
}

TEST(ConfigRecords, ProductsPaymentsTanks) {
  std::vector<acfg_prod_data> prods;
  // The record mixes ":" and ";" as separators and carries an unknown key, OTHER, which is
  // ignored.
  EXPECT_EQ(_read_prods_rec("NUM=2;NAME=АИ-95:COD=95;TYP=1;PRICE=5690;TAX=3;COLOR=7;OTHER=1", prods), 0);
  EXPECT_EQ(_read_prods_rec("NUM=3;COD=abc;PRICE=abc;NAME", prods), 0);
  // NUM has to come first. A refused record returns -1 and appends nothing, which is why the list
  // holds two entries after four calls.
  EXPECT_EQ(_read_prods_rec("COD=1;NUM=4", prods), -1);
  EXPECT_EQ(_read_prods_rec("", prods), -1);
  ASSERT_EQ(prods.size(), 2u);
  EXPECT_EQ(prods[0].NUM, 2);
  EXPECT_EQ(prods[0].NAME, "АИ-95");
  EXPECT_EQ(prods[0].COD, 95);
  EXPECT_EQ(prods[0].TYP, 1);
  EXPECT_EQ(prods[0].PRICE, 5690);
  EXPECT_EQ(prods[0].TAX, 3);
  EXPECT_EQ(prods[0].COLOR, 7);
  EXPECT_EQ(prods[1].COD, 0);  // not a number: the new record's value
  EXPECT_EQ(prods[1].PRICE, 0);
  EXPECT_EQ(prods[1].NAME, "");

  std::vector<acfg_paym_data> pays;
  EXPECT_EQ(_read_payms_rec("NUM=1:NAME=Наличные:COD=1:TYP=2:SET=3:COLOR=4:FLG=5:POS=6", pays), 0);
  ASSERT_EQ(pays.size(), 1u);
  EXPECT_EQ(pays[0].NAME, "Наличные");
  // 1+2+3+4+5+6 = 21, so a field left at zero shows up in the sum.
  EXPECT_EQ(pays[0].COD + pays[0].TYP + pays[0].SET + pays[0].COLOR + pays[0].FLG + pays[0].POS, 21);

  std::vector<acfg_tank_data> tanks;
  EXPECT_EQ(_read_tanks_rec("NUM=1;COD=92;VOL=abc", tanks), 0);
  EXPECT_EQ(_read_tanks_rec("NUM=2;COD=95;VOL=40000", tanks), 0);
  ASSERT_EQ(tanks.size(), 2u);
  // An unreadable VOL becomes -1, unlike a product's COD or PRICE, which stay 0.
  EXPECT_EQ(tanks[0].VOL, -1);
  EXPECT_EQ(tanks[1].VOL, 40000);
  EXPECT_EQ(tanks[1].COD, 95);
}

TEST(ConfigRecords, DispensersAndHoses) {
  struct hose_row {
    int num, tank, prod;
  };
  struct row {
    std::string line;
    // A TYP that is not a number gives -1 ("TYP=x"), while an absent one gives 0 ("NUM=6").
    int NUM, TYP, MINAUS;
    std::vector<hose_row> hoses;
  };
  const std::vector<row> rows = {
      {"NUM=3:TYP=1:MINAUS=0:S=1:TANK=2:PROD=95:S=2:TANK=1:PROD=92", 3, 1, 0, {{1, 2, 95}, {2, 1, 92}}},
      // Only the text before ";" counts.
      {"NUM=4:TYP=2:S=1:TANK=3:PROD=1;S=2:TANK=1:PROD=0", 4, 2, 0, {{1, 3, 1}}},
      // A part without PROD (or a hose number) repeats the hose before it; the first hose starts unknown.
      {"NUM=5:TYP=x:S=1:TANK=2:S=2:PROD=7:S=z:TANK=q", 5, -1, 0, {{1, 2, -1}, {2, 2, 7}, {2, -1, 7}}},
      {"NUM=6", 6, 0, 0, {}},
  };
  for (const auto& r : rows) {
    std::vector<acfg_pump_data> pumps;
    ASSERT_EQ(_read_pumps_rec(r.line, pumps), 0) << r.line;
    ASSERT_EQ(pumps.size(), 1u);
    EXPECT_EQ(pumps[0].NUM, r.NUM) << r.line;
    EXPECT_EQ(pumps[0].TYP, r.TYP) << r.line;
    EXPECT_EQ(pumps[0].MINAUS, r.MINAUS) << r.line;
    // Has to be an ASSERT, since the loop below indexes the parsed hoses by the expected count.
    ASSERT_EQ(pumps[0].hoses.size(), r.hoses.size()) << r.line;
    for (size_t i = 0; i < r.hoses.size(); ++i) {
      EXPECT_EQ(pumps[0].hoses[i].num, r.hoses[i].num) << r.line << " hose " << i;
      EXPECT_EQ(pumps[0].hoses[i].tank, r.hoses[i].tank) << r.line << " hose " << i;
      EXPECT_EQ(pumps[0].hoses[i].prod, r.hoses[i].prod) << r.line << " hose " << i;
    }
  }
  std::vector<acfg_pump_data> pumps;
  EXPECT_EQ(_read_pumps_rec("TYP=1:NUM=2", pumps), -1);
  EXPECT_TRUE(pumps.empty());
}

TEST(ConfigRecords, ReleaseEmptiesEverything) {
  acfg_data cfg;
  cfg.products.resize(3);
  cfg.payments.resize(2);
  cfg.tanks.resize(1);
  cfg.pumps.resize(2);
  cfg.pumps[0].hoses.resize(2);
  release_products_list(cfg.products);
  EXPECT_TRUE(cfg.products.empty());
  // The products were released above, so one is put back to give the full release something to
  // empty in each of the four lists.
  cfg.products.resize(1);
  release_acfg_data(cfg);
  EXPECT_TRUE(cfg.products.empty() && cfg.payments.empty() && cfg.tanks.empty() && cfg.pumps.empty());
}
