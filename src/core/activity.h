#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace velk {

// What a connection's waits on its client have moved: the listener reads it to find the
// slot to take back when every slot is busy and a newcomer waits. Only time spent
// waiting on the client counts (reading the head or body, sending), so a script line,
// a #SLEEP or a plug-in never makes a connection look idle.
class ClientActivity {
public:
    using Clock = std::chrono::steady_clock;

    // The connection thread's side.
    void BeginWait(Clock::time_point now = Clock::now());
    void EndWait(Clock::time_point now = Clock::now());
    void Moved(std::size_t bytes);
    void SetPeer(std::string address);

    struct Judgement {
        bool reclaimable = false;
        bool slow = false;              // by the rate rule rather than a silence
        int64_t idleMs = 0;             // waiting since the last byte moved
        int64_t windowMs = 0;           // waiting that the rate is taken over
        uint64_t bytesPerSec = 0;       // over that waiting
    };
    struct Rule {
        int idleMs;          // no byte moved for this much waiting
        int minBytesPerSec;  // or fewer than this a second ...
        int windowMs;        // ... over the last this much waiting, once it has
                             // waited idleMs in all
    };
    // The listener's side: whether the connection is waiting on its client now and
    // falls under the rule.
    Judgement Judge(Clock::time_point now, const Rule& rule) const;
    // Marks the connection as taken back; false when it was already.
    bool MarkReclaimed();
    bool Reclaimed() const;
    std::string Peer() const;

private:
    static constexpr int kBuckets = 10;
    int64_t WaitedNs(Clock::time_point now) const;

    mutable std::mutex mutex_;
    bool waiting_ = false;
    bool reclaimed_ = false;
    Clock::time_point waitStart_{};
    int64_t waitedNs_ = 0;             // waiting done before the current wait
    int64_t waitedAtLastByteNs_ = 0;
    // Bytes moved in each second of waiting, the newest kBuckets of them.
    std::array<uint64_t, kBuckets> bytes_{};
    std::array<int64_t, kBuckets> second_{};
    std::string peer_;
};

}  // namespace velk
