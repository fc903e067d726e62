// SubstitutePlaceholders against the plain rule (ReferenceSubstitute) on many small
// lines, and its work held against what goes in and comes out on long hostile ones.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/Server.h"
#include "core/connection.h"
#include "script/placeholders.h"
#include "support/OfflineClient.h"
#include "support/ReferenceSubstitute.h"

namespace velk::test {
namespace {

// Checks SubstitutePlaceholders by giving it and ReferenceSubstitute the same line and the same
// client state, and expecting equal text. Each random round or listed case builds a new
// Substitution, sets its path and perhaps variables, then runs the line, so no state reaches the
// next one. The last two tests run one object several times against fixed texts instead, to change
// the path between runs and to try limits on either side of a result's size.
class Substitution : public OfflineClient {
public:
    void Path(std::string path) { client.Page.Target = std::move(path); }

    std::optional<std::string> Run(std::string_view line, SubstituteWork* work = nullptr,
                                   std::size_t limit = SIZE_MAX) {
        return SubstitutePlaceholders(client.Page, line, limit, work);
    }
    std::string Reference(std::string_view line) {
        // The lookup captures this and asks with the peer's address, so the request must not
        // outlive this object.
        ReferenceRequest r{client.Page.Target, client.Page.ClientID, client.LocalIP, client.PeerIP,
                           [this](std::string_view name) { return server.variables().GetVariable(name, client.PeerIP); }};
        return ReferenceSubstitute(r, std::string(line));
    }
};

// Pieces that make placeholders, half placeholders and the digits that join them.
const std::vector<std::string> kPieces = {"#P", "#", "P", "1", "2", "3", "0", "9", "12", "#P1", "#P2", "#P3",
                                          "#P10", "#P12", "#P21", "x", "#IP", "#I", "D", "#ID", "#HOST",
                                          "#VAR:", "#VAR2:", "a#", "b", "#PATH", "#FILE", "\\", "/", ".", "?"};

// Joins up to maxPieces random pieces, perhaps none. No piece holds "&" or "=", so a value cannot
// split into two parameters; forValue also leaves out "?", which would start the parameters early
// when the text stands before them. A piece left out still counts.
std::string RandomText(std::mt19937& random, std::size_t maxPieces, bool forValue) {
    std::uniform_int_distribution<std::size_t> count(0, maxPieces);
    std::uniform_int_distribution<std::size_t> pick(0, kPieces.size() - 1);
    std::string text;
    for (std::size_t i = count(random); i > 0; --i) {
        const std::string& piece = kPieces[pick(random)];
        if (forValue && piece == "?") continue;
        text += piece;
    }
    return text;
}

TEST(Substitute, SameAsThePlainRuleOnSmallLines) {
    std::mt19937 random(20261221);
    std::uniform_int_distribution<int> params(0, 24);
    std::uniform_int_distribution<int> percent(0, 99);
    for (int round = 0; round < 30000; ++round) {
        Substitution s;
        std::string path = percent(random) < 50 ? "\\d\\t.velk" : std::string("\\d\\") + RandomText(random, 3, true);
        int n = params(random);
        if (n > 0) path += '?';
        for (int i = 0; i < n; ++i) {
            if (i > 0) path += '&';
            if (percent(random) < 5) continue;  // a piece without "=" ends the parameters
            // Short values of digits and empty ones join numbers most often.
            int kind = percent(random);
            // kind also picks the digit: 37 gives "=7". Below 30 the value is empty, and from 50
            // up it is random pieces.
            path += kind < 30 ? "=" : kind < 50 ? std::string("=") + std::to_string(kind % 10) : "k=" + RandomText(random, 4, true);
        }
        s.Path(path);
        // The pieces "#VAR:" and "a#" side by side make "#VAR:a#", so random lines can reach this
        // variable.
        if (percent(random) < 30) s.Set("a=" + RandomText(random, 3, false));
        if (percent(random) < 30) s.Set(std::string("=") + RandomText(random, 3, false));
        std::string line = RandomText(random, 8, false);
        std::optional<std::string> result = s.Run(line);
        ASSERT_TRUE(result);
        ASSERT_EQ(*result, s.Reference(line)) << "path " << path << "\nline " << line;
    }
}

TEST(Substitute, CasesThatJoinAcrossAReplacement) {
    struct Case {
        const char* name;
        std::string path;
        std::string line;
    };
    // In the first case, putting "#P" in place of "#P1" in "#P12" leaves "#P2", a placeholder that
    // stood in neither the line nor the value alone.
    const std::vector<Case> cases = {
        {"value ends a placeholder", "\\t.velk?a=#P&b=X", "#P12"},
        {"value begins a number", "\\t.velk?a=&b=X", "#P#P12"},
        {"empty value joins digits", "\\t.velk?a=&b=B&c=C&d=D&e=E", "#P5#P12"},
        {"a later number joins the one before", "\\t.velk?a=&b=7", "#P5#P1#P2"},
        {"a # becomes #P", "\\t.velk?a=P2&b=B", "##P1"},
        {"chain through every value", "\\t.velk?a=#P2&b=#P3&c=#P4&d=end", "[#P1]"},
        {"number taken further left first", "\\t.velk?a=3#P13&b=B&c=C&d=D&e=E&f=F&g=G&h=H&i=I&j=J&k=K&l=L&m=M",
         "#P1#P1"},
        {"leading zero never matches", "\\t.velk?a=0&b=B", "#P#P1"},
        {"digits joined early wait for the later removal", "\\t.velk?=&=&=&=&=3&=&=&=&=&=&=&=&=&=", "#P1#P1#P14#P5"},
    };
    for (const Case& c : cases) {
        Substitution s;
        s.Path(c.path);
        // A missing result compares as "<over>", so it fails its own case and the others still
        // run.
        EXPECT_EQ(s.Run(c.line).value_or("<over>"), s.Reference(c.line)) << c.name;
    }
}

// Lines that used to take time quadratic in their length: the work stays a small
// multiple of what goes in and comes out, and the result is still the rule's.
TEST(Substitute, WorkGrowsWithTheSizesOnly) {
    struct Case {
        const char* name;
        std::string path;
        std::string line;
    };
    // Parameter n holds "#P" and n + 1, up to parameter 2999 with "#P3000", which names none.
    // Rescanning the 20000 bytes in front at each link would cost some 60 million steps.
    std::string chain = "\\t.velk?a=" + std::string(20000, 'v') + "#P2";
    for (int n = 2; n < 3000; ++n) chain += "&b=#P" + std::to_string(n + 1);
    std::string many = "\\t.velk?a=" + std::string(3 * 20000, '#');
    for (int i = 0; i < 20000; ++i) many.replace(std::size_t(3 * i), 3, "#IP");
    std::string files;
    for (int i = 0; i < 2000; ++i) files += "#FILE";
    std::string numbers = "\\t.velk?";
    std::string line;
    // Each value is its own number, so order matters: replacing "#P2" first in "#P1#P2" would
    // leave "#P12".
    for (int n = 1; n <= 3000; ++n) {
        numbers += (n > 1 ? "&v=" : "v=") + std::to_string(n);
        line += "#P" + std::to_string(n);
    }
    const std::vector<Case> cases = {
        {"chain of numbers behind a long value", chain, "#P1"},
        {"value of many #IP", many, "#P1"},
        {"#FILE inside #PATH", "\\no-such-page\\" + files + "\\" + std::string(2000, 'Y') + ".htm", "#PATH/#FILE"},
        {"many numbers in one line", numbers, line},
        {"many #VAR", "\\t.velk", std::string(20000, 'x') + [] {
             // Searching from the line's start for each of the 5000 would pass the 20000 plain
             // bytes 100 million times in all.
             std::string v;
             for (int i = 0; i < 5000; ++i) v += "#VAR:a#";
             return v;
         }()},
    };
    for (const Case& c : cases) {
        Substitution s;
        s.Path(c.path);
        s.Set("a=" + std::string(10, 'z'));
        SubstituteWork work;
        std::optional<std::string> result = s.Run(c.line, &work);
        ASSERT_TRUE(result) << c.name;
        EXPECT_EQ(*result, s.Reference(c.line)) << c.name;
        // The result counts too, since writing it is needed work. For the #VAR case that is 7 +
        // 55000 + 70000 = 125007 bytes, so at most 5000280 steps. Counting steps, not time, keeps
        // the check independent of the machine's speed.
        uint64_t sizes = c.path.size() + c.line.size() + result->size();
        EXPECT_LE(work.steps, 40 * sizes) << c.name << ": " << work.steps << " steps for " << sizes << " bytes";
    }
}

// What is read of the path is kept for the lines of a request; a path written again in
// place, same buffer and size, is read afresh, short or long.
TEST(Substitute, APathWrittenAgainInPlaceIsReadAfresh) {
    for (std::size_t length : {std::size_t(8), std::size_t(5000)}) {
        SCOPED_TRACE(length);
        Substitution s;
        s.Path("\\t.velk?a=" + std::string(length, 'v') + "&b=w");
        // Writing through this reference keeps the buffer and size; going through Path would move
        // another string in and could hide a stale reading.
        std::string& path = s.client.Page.Target;
        const std::string v(length, 'v');
        EXPECT_EQ(s.Run("#P1#P2").value_or("<over>"), v + "w");
        path[path.size() - 4] = '.';  // the "&" before "b=w": one parameter
        EXPECT_EQ(s.Run("#P1#P2").value_or("<over>"), v + ".b=w#P2");
        // The ten bytes before the value are "\t.velk?a=", so index 10 is its first "v". The first
        // value is now empty, and the second piece, the remaining "v"s with ".b=w", has the value
        // "w" after its "=".
        path[10] = '&';  // the first byte of the value: two again
        EXPECT_EQ(s.Run("#P1#P2").value_or("<over>"), "w");
    }
}

TEST(Substitute, ALineThatWouldPassTheLimitGivesNothing) {
    Substitution s;
    s.Path("\\t.velk?a=" + std::string(100, 'v'));
    // The limit itself is allowed: 100 bytes pass at 100 and not at 99.
    EXPECT_EQ(s.Run("#P1", nullptr, 99), std::nullopt);
    EXPECT_EQ(s.Run("#P1", nullptr, 100).value_or("<over>"), std::string(100, 'v'));
    EXPECT_EQ(s.Run("#IP#IP", nullptr, 17), std::nullopt);
    EXPECT_EQ(s.Run("#IP#IP", nullptr, 18).value_or("<over>"), "127.0.0.1127.0.0.1");
    // The line's own 10 bytes would fit; "t.velk" twice makes 12.
    EXPECT_EQ(s.Run("#FILE#FILE", nullptr, 11), std::nullopt);
}

}  // namespace
}  // namespace velk::test
