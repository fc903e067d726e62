// The visitors' variables and the visitor table that lets them expire.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/Server.h"
#include "state/variables.h"
#include "state/visitors.h"
#include "support/AppFolder.h"

namespace velk {
namespace {

// Drives the variable store alone, then together with a visitor table built on top of it, and
// reads the outcome back through rows, values, byte totals and counts. Touching an address gives
// it a row with a full lifetime, ageing takes one off each lifetime, and a row that goes takes the
// address's variables out of the store. Settings made on the store are bound only by its own
// ceilings, while those made through the table can also push out other visitors. One test goes
// through a whole server instead, to see what its tick writes to the system log.
const char* const kIp = "10.0.0.1";
const char* const kOther = "10.0.0.2";

TEST(Variables, SettingGettingAndTesting) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> sets;  // assignment, ip
        const char* get;      // name to get for kIp
        const char* expected;
    };
    // The first "=" splits name from value, so "a=b=c" sets "a" to "b=c". A missing variable reads
    // as an empty string, which is what the cases expecting "" look for.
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
        // A fresh store for each case: several use the same name and address, and a value left
        // over would answer for the next one.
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
    // Stops the test here on a wrong count, as the lines below index the rows.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].Name, "Color");
    EXPECT_EQ(rows[0].Value, "blue");
    EXPECT_EQ(rows[1].IP, kOther);
}

// Only the name folds case. A variable set to nothing passes "empty=", yet one that was never set
// does not pass "missing=", although getting either would give an empty string.
TEST(Variables, TestComparesTheValueExactly) {
    VariableStore store;
    store.SetVariable("color=red", kIp);
    store.SetVariable("empty=", kIp);
    EXPECT_FALSE(store.TestVariable("color=Red", kIp));
    EXPECT_TRUE(store.TestVariable("COLOR=red", kIp));
    EXPECT_FALSE(store.TestVariable("color=red", kOther));
    // Without a "=" the test fails even though the variable is set.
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
    // The ceiling is counted for each address: the 91 bytes held by the first leave the second its
    // full 100.
    EXPECT_TRUE(store.SetVariable("a=" + v80, kOther));  // another visitor has its own room

    // A new value counts in place of the old one; exactly the ceiling fits.
    EXPECT_TRUE(store.SetVariable("A=" + std::string(89, 'w'), kIp));
    EXPECT_FALSE(store.SetVariable("a=" + std::string(90, 'x'), kIp));
    EXPECT_EQ(store.GetVariable("a", kIp), std::string(89, 'w'));
    // An emptied variable keeps its row and still costs 1 + 0 + 10 = 11, so the 13 bytes refused
    // earlier now fit.
    EXPECT_TRUE(store.SetVariable("a=", kIp));
    EXPECT_TRUE(store.SetVariable("b=xx", kIp));

    store.RemoveVariablesOf(kIp);
    // Needs all 100 bytes, so it passes only if the removal gave back everything, the cost of the
    // rows included.
    EXPECT_TRUE(store.SetVariable("a=" + std::string(89, 'y'), kIp));
    EXPECT_EQ(store.GetVariable("a", kOther), v80);
}

// Gives -1 for an address without a row, a value no row in these tests shows: a lifetime goes from
// 1 straight to being gone.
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
    // With the tick above that makes 179 of 180, so the row stands at 1 with its variable still
    // set. The next tick takes both.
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
    // Brings "a" and "b" down to 80. "a" is renewed below and "b" is not, so "b" runs out during
    // the later 179 ticks while "a", "c" and "d" all reach 1 together.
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
    // Three rows end in this one tick, and the variables of "c" and "d" must go with them.
    table.AgeVisitors();
    EXPECT_TRUE(table.Rows().empty());
    EXPECT_TRUE(store.Rows().empty());
}

// Addresses are compared as plain text: a trailing blank is enough to make another visitor.
TEST(Visitors, AddressesAreNotNormalised) {
    VariableStore store;
    VisitorTable table(store, 180);
    table.TouchVisitor("0.0.0.0");
    table.TouchVisitor("10.0.0.1 ");
    table.TouchVisitor("10.0.0.1");
    EXPECT_EQ(table.Rows().size(), 3u);
}


// Every row's address in the order of expiry.
std::vector<std::string> Addresses(const VisitorTable& table) {
    std::vector<std::string> ips;
    // Keeps the order Rows gives and sorts nothing, so a comparison with a list checks the order
    // of expiry as well as who is there.
    for (const VisitorRow& row : table.Rows()) ips.push_back(row.IP);
    return ips;
}

TEST(Visitors, ANewVisitorPastTheLimitForgetsTheOneNearestToExpiryWithItsVariables) {
    VariableStore store;
    VisitorTable table(store, 180, 3);
    table.TouchVisitor("a");
    table.TouchVisitor("b");
    table.TouchVisitor("c");
    table.AgeVisitors();
    // The order is now "b", "c", "a". Touching "c" below moves it behind "a", which leaves "b" as
    // the one to go when "d" arrives.
    table.TouchVisitor("a");  // renewed: now the furthest from expiry
    store.SetVariable("x=1", "b");
    store.SetVariable("x=2", "c");
    table.TouchVisitor("c");  // a known visitor is no new one: nothing goes
    EXPECT_EQ(table.TakeForgottenEarly(), 0u);
    table.TouchVisitor("d");
    EXPECT_EQ(Addresses(table), (std::vector<std::string>{"a", "c", "d"}));
    EXPECT_EQ(store.GetVariable("x", "b"), "");
    EXPECT_EQ(store.GetVariable("x", "c"), "2");
    EXPECT_EQ(TimeoutOf(table, "a"), 180);
    EXPECT_EQ(TimeoutOf(table, "d"), 180);
    EXPECT_EQ(table.TakeForgottenEarly(), 1u);
    // Taking the count also resets it, so the same visitor is not told of twice.
    EXPECT_EQ(table.TakeForgottenEarly(), 0u);
    // The one that was renewed outlives the others.
    for (int i = 0; i < 180; ++i) table.AgeVisitors();
    EXPECT_TRUE(table.Rows().empty());
    EXPECT_TRUE(store.Rows().empty());
    EXPECT_EQ(store.TotalBytes(), 0u);
}

// A limit of no visitors still keeps the one being served, so that its variables hold.
TEST(Visitors, ALimitOfNoneKeepsTheNewestVisitor) {
    VariableStore store;
    VisitorTable table(store, 180, 0);
    table.TouchVisitor("a");
    store.SetVariable("x=1", "a");
    EXPECT_EQ(Addresses(table), std::vector<std::string>{"a"});
    table.TouchVisitor("b");
    EXPECT_EQ(Addresses(table), std::vector<std::string>{"b"});
    EXPECT_EQ(store.GetVariable("x", "a"), "");
    EXPECT_EQ(table.TakeForgottenEarly(), 1u);
}

// All variables together hold at most 100 bytes, 10 for each row beside name and value:
// "x=" and 18 bytes take 1 + 18 + 10 = 29.
TEST(Visitors, ASettingPastTheTotalForgetsVisitorsNearestToExpiryButNeverItsOwn) {
    // No ceiling worth the name for a single visitor, so only the total of 100 can stand in the
    // way.
    VariableStore store(SIZE_MAX, 10, 100);
    VisitorTable table(store, 180, 100);
    const std::string v18(18, 'v');
    for (const char* ip : {"a", "b", "c"}) {
        table.TouchVisitor(ip);
        // Set through the table, not the store, since it is the table that knows who is nearest to
        // expiry.
        ASSERT_TRUE(table.SetVariable(std::string("x=") + v18, ip)) << ip;
        // A tick after each visitor spaces the lifetimes out: "a" ends up at 177, "b" at 178 and
        // "c" at 179.
        table.AgeVisitors();
    }
    table.TouchVisitor("idle");  // nearer to expiry than "d" below, but holds nothing
    table.TouchVisitor("d");
    EXPECT_EQ(store.TotalBytes(), 87u);
    ASSERT_TRUE(table.SetVariable("y=" + v18, "d"));  // 116 would pass: "a" goes
    EXPECT_EQ(Addresses(table), (std::vector<std::string>{"b", "c", "idle", "d"}));
    EXPECT_EQ(store.GetVariable("x", "a"), "");
    EXPECT_EQ(store.GetVariable("y", "d"), v18);
    EXPECT_EQ(table.TakeForgottenEarly(), 1u);
    // A visitor that alone would pass the total forgets every other, then sets nothing.
    EXPECT_FALSE(table.SetVariable("z=" + std::string(90, 'z'), "d"));
    EXPECT_EQ(Addresses(table), (std::vector<std::string>{"idle", "d"}));
    EXPECT_EQ(store.GetVariable("y", "d"), v18);
    EXPECT_EQ(table.TakeForgottenEarly(), 2u);
    // Variables of an address without a row are never forgotten early.
    VariableStore rowless(SIZE_MAX, 10, 100);
    VisitorTable other(rowless, 180, 100);
    ASSERT_TRUE(other.SetVariable("x=" + std::string(80, 'x'), "0.0.0.0"));
    other.TouchVisitor("e");
    // The address without a row holds 1 + 80 + 10 = 91, and 29 more would make 120. It has no
    // place in the order of expiry, so there is nobody to forget and the setting is refused.
    EXPECT_FALSE(other.SetVariable("x=" + v18, "e"));
    EXPECT_EQ(rowless.GetVariable("x", "0.0.0.0"), std::string(80, 'x'));
}

TEST(Variables, RowsForAViewComeWithLongValuesCut) {
    VariableStore store;
    store.SetVariable("long=" + std::string(100, 'v'), kIp);
    store.SetVariable("fits=" + std::string(10, 'v'), kIp);
    std::vector<VariableRow> rows = store.Rows(10);
    ASSERT_EQ(rows.size(), 2u);
    // The mark counts towards the limit: 7 bytes of the value and 3 dots make 10. A value of
    // exactly 10 is left whole.
    EXPECT_EQ(rows[0].Value, "vvvvvvv...");
    EXPECT_EQ(rows[1].Value, std::string(10, 'v'));
    // Cutting touches only the rows handed out; the stored value keeps its full length.
    EXPECT_EQ(store.GetVariable("long", kIp), std::string(100, 'v'));
    // Room for less than the mark: the start alone.
    EXPECT_EQ(store.Rows(2)[0].Value, "vv");
    EXPECT_EQ(store.Rows(3)[0].Value, "...");
}

TEST(Visitors, TheServerTellsInOneLineHowManyWentEarly) {
    struct Case {
        int line;
        std::vector<const char*> ips;
        std::string told;
    };
    const std::vector<Case> cases{
        {__LINE__, {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"}, "3 visitors"},
        {__LINE__, {"10.0.0.1", "10.0.0.2", "10.0.0.3"}, "1 visitor"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        test::AppFolder dir;
        Settings settings;
        settings.ServerPort = 0;
        settings.MaxVisitors = 2;
        Server server(dir.AppDir(), settings);
        for (const char* ip : c.ips) server.visitors().TouchVisitor(ip);
        server.Tick();
        // The first tick has taken the count, so the second has nothing to tell and must add no
        // line.
        server.Tick();
        MonitorModel& monitor = server.monitor();
        // Reads the whole system log from base to end, so any other line would fail the count
        // below.
        std::vector<std::string> lines = monitor.GetSystemLogLines(
            monitor.SystemLogBase(), std::size_t(monitor.SystemLogEnd() - monitor.SystemLogBase()));
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], c.told +
                                " forgotten early, nearest to expiry first: the server keeps at most 2 visitors and 64 "
                                "MiB of variables");
    }
}

// More visitors run out in one tick than one batch takes: all go, with their variables.
TEST(Visitors, ManyRunningOutTogetherAllGoInOneTick) {
    VariableStore store;
    VisitorTable table(store, 1);
    for (int i = 0; i < 600; ++i) {
        std::string ip = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
        table.TouchVisitor(ip);
        store.SetVariable("x=1", ip);
    }
    // Touched last and without variables, so it stands at the very end of the order and shows that
    // the tick gets that far.
    table.TouchVisitor("late");
    table.AgeVisitors();
    EXPECT_EQ(table.Count(), 0u);
    EXPECT_TRUE(table.Rows().empty());
    EXPECT_TRUE(store.Rows().empty());
    EXPECT_EQ(store.TotalBytes(), 0u);
    // Running out in a tick is the normal end of a visitor and does not count as forgotten early.
    EXPECT_EQ(table.TakeForgottenEarly(), 0u);
}

}  // namespace
}  // namespace velk
