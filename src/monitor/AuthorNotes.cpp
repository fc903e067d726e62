/*
 * Rate-limits notes per place by remembering, under one mutex, when each was last told.
 */
#include "monitor/AuthorNotes.h"

namespace velk {

AuthorNotes::AuthorNotes(std::chrono::milliseconds repeat, std::size_t maxPlaces)
    : repeat_(repeat), maxPlaces_(maxPlaces) {}

bool AuthorNotes::ShouldTell(const std::string& place, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto found = told_.find(place);
    if (found != told_.end()) {
        // A refusal keeps the old time, so constant repeats cannot postpone the next note.
        if (now - found->second < repeat_) return false;
        found->second = now;
        return true;
    }
    if (told_.size() >= maxPlaces_) {
        // Forgetting expired places changes no answer: they would be told again anyway.
        std::erase_if(told_, [&](const auto& entry) { return now - entry.second >= repeat_; });
        if (told_.size() >= maxPlaces_) return false;
    }
    told_.emplace(place, now);
    return true;
}

}  // namespace velk
