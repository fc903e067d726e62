// Forgetting visitors under load: 100,000 visitors with 14 variables each run out in one
// tick of a real server while a client asks for a page again and again and another
// thread touches visitors, as new connections do. Prints how long the tick took and the
// slowest answer and the slowest touch while it ran.
//
//   velk-visitors-bench [VISITORS] [VARIABLES]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/Server.h"
#include "support/AppFolder.h"
#include "support/RawClient.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Spreads the low 24 bits of i over the last three octets, so addresses stay distinct up to
// 16,777,216 visitors: 100000 is 1 * 65536 + 134 * 256 + 160 and gives 10.1.134.160.
std::string Address(int i) {
    return "10." + std::to_string((i >> 16) & 255) + "." + std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255);
}

}  // namespace

int main(int argc, char** argv) {
    // An argument that is not a number becomes 0 through atoi, and the fill loop then adds
    // nothing.
    const int visitors = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int variables = argc > 2 ? std::atoi(argv[2]) : 14;
    velk::test::AppFolder app("velk-visitors");
    app.Write("HTML/a.txt", "x");
    velk::Settings settings;
    // Port 0 lets the system pick a free port; the prober asks server.Port() for the real one.
    settings.ServerPort = 0;
    settings.VisitorLifetime = 2;
    settings.MaxVisitors = std::size_t(visitors) + 16;
    // The cast comes before the shift because 4 << 30 does not fit a 32-bit int.
    settings.MaxVariableBytes = std::size_t(4) << 30;
    velk::Server server(app.AppDir(), settings);
    if (!server.Start()) return 1;

    auto fillStart = Clock::now();
    for (int i = 0; i < visitors; ++i) {
        const std::string ip = Address(i);
        server.visitors().TouchVisitor(ip);
        for (int v = 0; v < variables; ++v)
            server.visitors().SetVariable("name" + std::to_string(v) + "=value " + std::to_string(i), ip);
    }
    std::printf("filled %d visitors with %d variables each in %.0f ms\n", visitors, variables, Ms(Clock::now() - fillStart));
    server.Tick();  // one tick left for all of them

    std::atomic<bool> stop{false};
    std::atomic<bool> ticking{false};
    std::atomic<int64_t> slowestAnswerUs{0}, slowestTouchUs{0};
    std::atomic<long> answers{0}, touches{0};
    // Raises slot to d in microseconds if that is larger. A failed exchange reloads seen, so the
    // loop ends once a larger value is there: with 800 to store, a slot that moves from 500 to 900
    // stops it.
    auto keepMax = [](std::atomic<int64_t>& slot, Clock::duration d) {
        int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
        int64_t seen = slot.load();
        while (us > seen && !slot.compare_exchange_weak(seen, us)) {
        }
    };
    // The flag is read after the answer arrives, so a request begun before the tick but answered
    // during it counts with its full duration.
    std::thread prober([&] {
        while (!stop) {
            auto start = Clock::now();
            velk::test::RawClient client(server.Port());
            client.Send("GET /a.txt HTTP/1.1\r\n\r\n");
            std::string answer = client.ReadAll();
            if (ticking) {
                keepMax(slowestAnswerUs, Clock::now() - start);
                ++answers;
            }
        }
    });
    // Cycles through 256 addresses outside the 10.x range, so it never renews a visitor that is
    // due to run out.
    std::thread toucher([&] {
        for (int i = 0; !stop; ++i) {
            auto start = Clock::now();
            server.visitors().TouchVisitor("192.168.0." + std::to_string(i & 255));
            if (ticking) {
                keepMax(slowestTouchUs, Clock::now() - start);
                ++touches;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ticking = true;
    auto tickStart = Clock::now();
    server.Tick();
    auto tick = Clock::now() - tickStart;
    // Requests and touches held up by the tick get time to finish while ticking is still set;
    // otherwise the slowest ones would go unrecorded.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ticking = false;
    // Must precede the joins, since both loops end only on this flag.
    stop = true;
    prober.join();
    toucher.join();
    // The count can include addresses the toucher added.
    std::printf("tick that forgot them: %.1f ms; left %zu visitors, %zu variable bytes\n", Ms(tick),
                server.visitors().Count(), server.variables().TotalBytes());
    std::printf("meanwhile: %ld answers, slowest %.1f ms; %ld touches, slowest %.2f ms\n", answers.load(),
                double(slowestAnswerUs) / 1000.0, touches.load(), double(slowestTouchUs) / 1000.0);
    server.Stop();
    return 0;
}
