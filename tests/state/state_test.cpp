// The visitors' variables and the visitor table that lets them expire.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "state/variables.h"
#include "state/visitors.h"

namespace velk {
namespace {

const char* const kIp = "10.0.0.1";
const char* const kOther = "10.0.0.2";

TEST(Variables, SettingGettingAndTesting) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> sets;  // assignment, ip
        const char* get;      // name to get for kIp
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"value may hold =", {{"a=b=c", kIp}}, "a", "b=c"},
        {"empty name", {{"=x", kIp}}, "", "x"},
        {"no = changes nothing", {{"abc", kIp}}, "abc", ""},
        {"blanks are not trimmed", {{"a =1", kIp}}, "a", ""},
        {"blank is part of the name", {{"a =1", kIp}}, "a ", "1"},
        {"names fold ASCII", {{"Color=red", kIp}}, "COLOR", "red"},
        {"owner is the address", {{"Color=red", kOther}}, "color", ""},
        {"later setting replaces", {{"Color=red", kIp}, {"COLOR=blue", kIp}}, "color", "blue"},
        {"non-ASCII letters are not folded", {{"\xC4x=1", kIp}}, "\xE4x", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VariableStore store;
        for (auto [assignment, ip] : c.sets) store.SetVariable(assignment, ip);
        EXPECT_EQ(store.GetVariable(c.get, kIp), c.expected);
    }
}

TEST(Variables, OneRowPerNameAndAddressKeepingTheFirstSpelling) {
    VariableStore store;
    store.SetVariable("Color=red", kIp);
    store.SetVariable("COLOR=blue", kIp);
    store.SetVariable("color=green", kOther);
    auto rows = store.Rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].Name, "Color");
    EXPECT_EQ(rows[0].Value, "blue");
    EXPECT_EQ(rows[1].IP, kOther);
}

TEST(Variables, TestComparesTheValueExactly) {
    VariableStore store;
    store.SetVariable("color=red", kIp);
    store.SetVariable("empty=", kIp);
    EXPECT_FALSE(store.TestVariable("color=Red", kIp));
    EXPECT_TRUE(store.TestVariable("COLOR=red", kIp));
    EXPECT_FALSE(store.TestVariable("color=red", kOther));
    EXPECT_FALSE(store.TestVariable("color", kIp));
    EXPECT_TRUE(store.TestVariable("empty=", kIp));
    EXPECT_FALSE(store.TestVariable("missing=", kIp));
}

TEST(Variables, RemovingAnAddressLeavesTheOthers) {
    VariableStore store;
    store.SetVariable("x=1", kIp);
    store.SetVariable("y=2", kIp);
    store.SetVariable("x=3", kOther);
    store.RemoveVariablesOf(kIp);
    EXPECT_EQ(store.GetVariable("x", kIp), "");
    EXPECT_EQ(store.GetVariable("x", kOther), "3");
    EXPECT_EQ(store.Rows().size(), 1u);
}

// A ceiling of 100 bytes with 10 for each row: "a=" and 80 bytes hold 1 + 80 + 10.
TEST(Variables, EachVisitorHasACeilingThatReplacingAndRemovingGiveBack) {
    VariableStore store(100, 10);
    const std::string v80(80, 'v');
    ASSERT_TRUE(store.SetVariable("a=" + v80, kIp));
    EXPECT_FALSE(store.SetVariable("b=xx", kIp));  // 91 + 13
    EXPECT_EQ(store.GetVariable("b", kIp), "");
    EXPECT_EQ(store.Rows().size(), 1u);
    EXPECT_TRUE(store.SetVariable("a=" + v80, kOther));  // another visitor has its own room

    // A new value counts in place of the old one; exactly the ceiling fits.
    EXPECT_TRUE(store.SetVariable("A=" + std::string(89, 'w'), kIp));
    EXPECT_FALSE(store.SetVariable("a=" + std::string(90, 'x'), kIp));
    EXPECT_EQ(store.GetVariable("a", kIp), std::string(89, 'w'));
    EXPECT_TRUE(store.SetVariable("a=", kIp));
    EXPECT_TRUE(store.SetVariable("b=xx", kIp));

    store.RemoveVariablesOf(kIp);
    EXPECT_TRUE(store.SetVariable("a=" + std::string(89, 'y'), kIp));
    EXPECT_EQ(store.GetVariable("a", kOther), v80);
}

int32_t TimeoutOf(const VisitorTable& table, const std::string& ip) {
    for (const VisitorRow& row : table.Rows())
        if (row.IP == ip) return row.Timeout;
    return -1;
}

TEST(Visitors, LifetimeCountsDownAndTakesTheVariablesAlong) {
    VariableStore store;
    VisitorTable table(store, 180);
    table.AgeVisitors();  // an empty table: nothing happens
    table.TouchVisitor(kIp);
    table.TouchVisitor(kIp);
    EXPECT_EQ(table.Rows().size(), 1u);
    store.SetVariable("v=1", kIp);
    store.SetVariable("w=2", "10.0.0.9");  // an address without a row is never aged out
    table.AgeVisitors();
    EXPECT_EQ(TimeoutOf(table, kIp), 179);
    for (int i = 0; i < 178; ++i) table.AgeVisitors();
    EXPECT_EQ(TimeoutOf(table, kIp), 1);
    EXPECT_EQ(store.GetVariable("v", kIp), "1");
    table.AgeVisitors();
    EXPECT_EQ(TimeoutOf(table, kIp), -1);
    EXPECT_EQ(store.GetVariable("v", kIp), "");
    EXPECT_EQ(store.GetVariable("w", "10.0.0.9"), "2");
}

TEST(Visitors, TouchRenewsAndRowsExpiringTogetherGoTogether) {
    VariableStore store;
    VisitorTable table(store, 180);
    table.TouchVisitor("a");
    table.TouchVisitor("b");
    for (int i = 0; i < 100; ++i) table.AgeVisitors();
    table.TouchVisitor("c");
    table.TouchVisitor("d");
    table.TouchVisitor("a");
    EXPECT_EQ(TimeoutOf(table, "a"), 180);
    store.SetVariable("x=c", "c");
    store.SetVariable("x=d", "d");
    for (int i = 0; i < 179; ++i) table.AgeVisitors();
    EXPECT_EQ(TimeoutOf(table, "a"), 1);
    EXPECT_EQ(TimeoutOf(table, "c"), 1);
    table.AgeVisitors();
    EXPECT_TRUE(table.Rows().empty());
    EXPECT_TRUE(store.Rows().empty());
}

TEST(Visitors, AddressesAreNotNormalised) {
    VariableStore store;
    VisitorTable table(store, 180);
    table.TouchVisitor("0.0.0.0");
    table.TouchVisitor("10.0.0.1 ");
    table.TouchVisitor("10.0.0.1");
    EXPECT_EQ(table.Rows().size(), 3u);
}

}  // namespace
}  // namespace velk
