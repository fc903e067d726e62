#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace velk {

// Decides which notes to a page author are told: one per place (a file and line) and
// interval, so a busy page with a mistake does not flood the system log. At most
// maxPlaces places are remembered; once they are all recent, new places wait.
class AuthorNotes {
public:
    using Clock = std::chrono::steady_clock;

    AuthorNotes(std::chrono::milliseconds repeat, std::size_t maxPlaces);

    // True when the note for this place is to be told now; it is then remembered.
    bool ShouldTell(const std::string& place, Clock::time_point now = Clock::now());

private:
    const std::chrono::milliseconds repeat_;
    const std::size_t maxPlaces_;
    std::mutex mutex_;
    std::unordered_map<std::string, Clock::time_point> told_;
};

}  // namespace velk
