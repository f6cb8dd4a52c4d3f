// The E100 Neo status vocabularies: every word in range, values out of range, and the resolve direction
// with exact, differently written and prefixed words.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flox-azs-server/plugins/zarnik-flox-e100neo/_states.h"

namespace {

using namespace floxen::plug::e100neo;

// The value is a plain int, so the tables pin the numbers themselves: inserting or reordering
// enumerators fails the test even if the names still match.
struct word_row {
    int value;
    const char* text;
};

TEST(E100Vocabulary, ErrorWords) {
    // The table covers 0 to 18 without a gap, and each row is checked in both directions. Word 17
    // is matched letter for letter, so "interrupted" with a double r resolves to err_unknown
    // below.
    const std::vector<word_row> rows = {
        {0, "noError"},        {1, "ioError"},        {2, "badJson"},        {3, "nullData"},
        {4, "paramRequired"},  {5, "authNotFound"},   {6, "dbQueryError"},   {7, "dbNoDataFound"},
        {8, "notAuthorized"},  {9, "badValue"},       {10, "badRequest"},    {11, "serviceForbidden"},
        {12, "internalError"}, {13, "notAcceptable"}, {14, "notFound"},      {15, "timeout"},
        {16, "notStarted"},    {17, "interupted"},    {18, "unknown"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(__errCode_as_str(static_cast<__errCodes_t>(r.value)), r.text);
        EXPECT_EQ(__errCode_resolv(r.text), r.value) << r.text;
    }
    // -1 and 19 lie directly outside the range on either side, where an off-by-one in a bounds
    // check would show.
    for (int v : {-1, 19, 1000}) {
        EXPECT_EQ(__errCode_as_str(static_cast<__errCodes_t>(v)), "unknown") << v;
    }
    // The match is exact: another case, a trailing blank and the enumerator's prefix each make a
    // word unknown.
    for (const char* t : {"", "NoError", "interrupted", "noError ", "err_noError"}) {
        EXPECT_EQ(__errCode_resolv(t), err_unknown) << t;
    }
}

TEST(E100Vocabulary, StateWords) {
    // Here "unknown" is 0, while among the error words it is the last value, 18.
    const std::vector<word_row> rows = {{0, "unknown"},   {1, "created"},   {2, "pumpReady"},
                                        {3, "filling"},   {4, "processed"}, {5, "rejected"}};
    for (const auto& r : rows) {
        EXPECT_EQ(__cbStatus_as_str(static_cast<__cbStatus_t>(r.value)), r.text);
        EXPECT_EQ(__cbStatus_resolv(r.text), r.value) << r.text;
    }
    for (int v : {-1, 6}) {
        EXPECT_EQ(__cbStatus_as_str(static_cast<__cbStatus_t>(v)), "unknown") << v;
    }
    // Enumerator prefixes are not stripped, neither this vocabulary's own nor that of the reasons.
    for (const char* t : {"", "Filling", "ord_filling", "ord_", "rej_rejected"}) {
        EXPECT_EQ(__cbStatus_resolv(t), ord_unknown) << t;
    }
}

TEST(E100Vocabulary, ReasonWords) {
    const std::vector<word_row> rows = {{0, "unknown"},           {1, "fillingTimedOut"}, {2, "fillingNotStarted"},
                                        {3, "pumpInUse"},         {4, "faultyPump"},      {5, "manuallyCancelled"},
                                        {6, "systemError"}};
    for (const auto& r : rows) {
        EXPECT_EQ(__rejReason_as_str(static_cast<__rejReason_t>(r.value)), r.text);
        EXPECT_EQ(__rejReason_resolv(r.text), r.value) << r.text;
    }
    for (int v : {-1, 7}) {
        EXPECT_EQ(__rejReason_as_str(static_cast<__rejReason_t>(v)), "unknown") << v;
    }
    // The last word is a prefixed state, which must not be recognised among the reasons either.
    for (const char* t : {"", "SystemError", "rej_systemError", "manuallyCanceled", "ord_created"}) {
        EXPECT_EQ(__rejReason_resolv(t), rej_unknown) << t;
    }
}

}  // namespace
