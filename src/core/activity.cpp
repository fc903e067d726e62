/*
 * Keeps a clock that advances only while a connection waits on its client, and files the bytes
 * moved under the seconds of that clock. BeginWait and EndWait run it, Moved fills a ring of
 * per-second buckets, and Judge reads both to tell a silent or slow client. One mutex guards the
 * state the two threads share.
 */
#include "core/activity.h"

#include <algorithm>

namespace velk {

namespace {
constexpr int64_t kNsPerSec = 1000000000;
constexpr int64_t kNsPerMs = 1000000;
}  // namespace

void ClientActivity::BeginWait(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (waiting_) return;
    waiting_ = true;
    waitStart_ = now;
}

void ClientActivity::EndWait(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (!waiting_) return;
    waitedNs_ += std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(now - waitStart_).count());
    waiting_ = false;
}

void ClientActivity::Moved(std::size_t bytes) {
    if (bytes == 0) return;
    std::lock_guard lock(mutex_);
    // The wait still running is not in waitedNs_, so bytes reported before EndWait count as moved
    // when that wait began.
    int64_t second = waitedNs_ / kNsPerSec;
    std::size_t at = std::size_t(second % kBuckets);
    // Seconds kBuckets apart share a bucket: second 12 lands in slot 2 and must first drop what
    // second 2 left there.
    if (second_[at] != second || bytes_[at] == 0) {
        second_[at] = second;
        bytes_[at] = 0;
    }
    bytes_[at] += bytes;
    waitedAtLastByteNs_ = waitedNs_;
}

void ClientActivity::SetPeer(std::string address) {
    std::lock_guard lock(mutex_);
    peer_ = std::move(address);
}

// Asked by Judge only while the connection waits.
int64_t ClientActivity::WaitedNs(Clock::time_point now) const {
    // The caller holds mutex_. A now taken before waitStart_ adds nothing.
    return waitedNs_ + std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(now - waitStart_).count());
}

ClientActivity::Judgement ClientActivity::Judge(Clock::time_point now, const Rule& rule) const {
    std::lock_guard lock(mutex_);
    Judgement judgement;
    if (!waiting_ || reclaimed_) return judgement;
    const int64_t waited = WaitedNs(now);
    judgement.idleMs = (waited - waitedAtLastByteNs_) / kNsPerMs;
    // The window reaches back over whole seconds of waiting, the newest one in part.
    const int64_t now_second = waited / kNsPerSec;
    const int64_t seconds = std::clamp<int64_t>(rule.windowMs / 1000, 1, kBuckets);
    // With 12.3 s waited and a 5000 ms window, first is 8 and the rate is taken over 4300 ms.
    const int64_t first = std::max<int64_t>(0, now_second - seconds + 1);
    uint64_t bytes = 0;
    for (int i = 0; i < kBuckets; ++i)
        if (second_[std::size_t(i)] >= first && second_[std::size_t(i)] <= now_second) bytes += bytes_[std::size_t(i)];
    judgement.windowMs = (waited - first * kNsPerSec) / kNsPerMs;
    judgement.bytesPerSec = judgement.windowMs > 0 ? bytes * 1000 / uint64_t(judgement.windowMs) : 0;
    // Silence is tested first; the rate counts only after idleMs of waiting in all, so a new
    // connection is not judged slow.
    if (judgement.idleMs >= rule.idleMs) {
        judgement.reclaimable = true;
    } else if (waited / kNsPerMs >= rule.idleMs &&
               judgement.bytesPerSec < uint64_t(std::max(0, rule.minBytesPerSec))) {
        judgement.reclaimable = true;
        judgement.slow = true;
    }
    return judgement;
}

// Only the first call returns true; the mark stays, and Judge then reports nothing to reclaim.
bool ClientActivity::MarkReclaimed() {
    std::lock_guard lock(mutex_);
    if (reclaimed_) return false;
    reclaimed_ = true;
    return true;
}

bool ClientActivity::Reclaimed() const {
    std::lock_guard lock(mutex_);
    return reclaimed_;
}

std::string ClientActivity::Peer() const {
    std::lock_guard lock(mutex_);
    return peer_;
}

}  // namespace velk
