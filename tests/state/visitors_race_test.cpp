// The visitor table while a tick takes many visitors away in batches: what a connection
// does meanwhile applies to the table as the tick leaves it.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "state/variables.h"
#include "state/visitors.h"

namespace velk {
namespace {

TEST(VisitorsDuringATick, ATouchOfOneRunningOutMakesANewVisitorWithoutItsVariables) {
    // Far more than one batch of the tick, so the tick is still at work when the touch comes.
    constexpr int kVisitors = 40000;
    VariableStore store;
    VisitorTable table(store, 1);
    std::string last;
    for (int i = 0; i < kVisitors; ++i) {
        last = "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
        table.TouchVisitor(last);
        ASSERT_TRUE(store.SetVariable("x=1", last));
    }
    std::thread ticker([&] { table.AgeVisitors(); });
    // The tick has begun once the first batch is gone: every row left has run out.
    while (table.Count() == std::size_t(kVisitors)) std::this_thread::yield();
    const std::vector<VisitorRow> shown = table.Rows();
    // The last one touched goes in the tick's last batch, unless the tick is through.
    table.TouchVisitor(last);
    ticker.join();

    EXPECT_TRUE(shown.empty()) << shown.size() << " rows that ran out were shown";
    const std::vector<VisitorRow> rows = table.Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].IP, last);
    EXPECT_EQ(rows[0].Timeout, 1);
    EXPECT_EQ(store.GetVariable("x", last), "");
    EXPECT_TRUE(store.Rows().empty());
    EXPECT_EQ(store.TotalBytes(), 0u);
    EXPECT_EQ(table.TakeForgottenEarly(), 0u);
}

// A setting past the total while the tick is at work forgets visitors that have run out
// already: none of them counts as forgotten before its time.
TEST(VisitorsDuringATick, ASettingPastTheTotalForgetsOnlyVisitorsThatRanOut) {
    constexpr int kVisitors = 40000;
    // "x=1" takes 1 + 1 + 10 bytes: the visitors fill the total exactly.
    VariableStore store(SIZE_MAX, 10, std::size_t(kVisitors) * 12);
    VisitorTable table(store, 1);
    for (int i = 0; i < kVisitors; ++i) {
        const std::string ip = "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                               std::to_string(i % 256);
        table.TouchVisitor(ip);
        ASSERT_TRUE(table.SetVariable("x=1", ip));
    }
    // Half the total: more than the tick has freed when the setting comes, unless it is through.
    const std::string value(std::size_t(kVisitors) * 6, 'v');
    std::thread ticker([&] { table.AgeVisitors(); });
    while (table.Count() == std::size_t(kVisitors)) std::this_thread::yield();
    table.TouchVisitor("new");
    EXPECT_TRUE(table.SetVariable("y=" + value, "new"));
    ticker.join();

    EXPECT_EQ(table.TakeForgottenEarly(), 0u);
    const std::vector<VisitorRow> rows = table.Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].IP, "new");
    EXPECT_EQ(store.GetVariable("y", "new"), value);
    EXPECT_EQ(store.Rows().size(), 1u);
}

// New visitors past the limit while the tick is at work take the places of visitors that
// have run out already: none of those counts as forgotten before its time.
TEST(VisitorsDuringATick, NewVisitorsPastTheLimitForgetOnlyVisitorsThatRanOut) {
    constexpr int kVisitors = 40000;
    constexpr int kNew = 4000;
    VariableStore store;
    VisitorTable table(store, 1, kVisitors);
    for (int i = 0; i < kVisitors; ++i) {
        const std::string ip = "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                               std::to_string(i % 256);
        table.TouchVisitor(ip);
        // Several variables each: a batch of the tick takes a while to free.
        for (const char* assignment : {"a=1", "b=2", "c=3", "d=4", "e=5", "f=6", "g=7", "h=8"})
            ASSERT_TRUE(store.SetVariable(assignment, ip));
    }
    std::thread ticker([&] { table.AgeVisitors(); });
    while (table.Count() == std::size_t(kVisitors)) std::this_thread::yield();
    for (int i = 0; i < kNew; ++i) table.TouchVisitor("new-" + std::to_string(i));
    ticker.join();

    EXPECT_EQ(table.TakeForgottenEarly(), 0u);
    EXPECT_EQ(table.Count(), std::size_t(kNew));
    EXPECT_TRUE(store.Rows().empty());
}

}  // namespace
}  // namespace velk
