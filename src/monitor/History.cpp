#include "monitor/History.h"

#include <algorithm>
#include <exception>

#include "monitor/LogText.h"
#include "util/fd.h"

namespace velk {

namespace {

std::string LeftOutNote(std::size_t bytes) { return "... (" + std::to_string(bytes) + " bytes left out)\r\n"; }

}  // namespace

HistorySide::HistorySide(std::size_t shown, std::size_t limit, std::size_t maxEntryBytes)
    : limit_(limit), maxEntryBytes_(maxEntryBytes), slots_(shown) {}

std::string HistorySide::Entry(const std::string& head, std::size_t maxEntryBytes) {
    std::string entry;
    entry.reserve(std::min(head.size(), maxEntryBytes));
    if (AppendEscaped(entry, head, ControlBytes::KeepTabsAndLineEnds, maxEntryBytes) == head.size()) {
        entry.shrink_to_fit();  // escapes may have grown it; a thousand entries are kept
        return entry;
    }
    // Room for the note as long as it can get: the count has at most the digits of
    // the whole head's size.
    std::size_t noteRoom = 2 + LeftOutNote(head.size()).size();
    entry.clear();
    std::size_t taken = AppendEscaped(entry, head, ControlBytes::KeepTabsAndLineEnds,
                                      maxEntryBytes > noteRoom ? maxEntryBytes - noteRoom : 0);
    // The note is a line of its own; no empty line before it, which would read as the
    // end of a request head.
    if (!entry.empty() && !entry.ends_with("\r\n")) entry += "\r\n";
    entry += LeftOutNote(head.size() - taken);
    entry.shrink_to_fit();
    return entry;
}

void HistorySide::Record(const std::string& head) {
    std::string entry = Entry(head, maxEntryBytes_);
    {
        std::lock_guard lock(mutex_);
        if (!slots_.empty()) {
            for (std::size_t i = slots_.size() - 1; i > 0; --i) slots_[i] = std::move(slots_[i - 1]);
            slots_[0] = entry;
        }
        list_.push_back(std::move(entry));
        // Counted under the lock, so that the mark of a file text is exact.
        version_.fetch_add(1, std::memory_order_acq_rel);
    }
}

std::optional<std::string> HistorySide::TrimAndTakeFileText(std::optional<uint64_t> written, uint64_t& mark,
                                                            bool due) {
    std::lock_guard lock(mutex_);
    // Only a Record since the last text can bring the list past the limit, so the
    // version tells a trimmed list as well.
    while (list_.size() > limit_) list_.pop_front();
    const uint64_t version = version_.load(std::memory_order_acquire);
    if (written == version || !due) return std::nullopt;
    std::size_t size = 0;
    for (const std::string& entry : list_) size += entry.size() + 2;
    std::string text;
    text.reserve(size);
    for (const std::string& entry : list_) {
        text += entry;
        text += "\r\n";
    }
    mark = version;
    return text;
}

std::vector<std::string> HistorySide::Slots() const {
    std::lock_guard lock(mutex_);
    return slots_;
}

std::string HistorySide::ShownText() const {
    std::lock_guard lock(mutex_);
    std::string text;
    for (const std::string& head : slots_) {
        if (head.empty()) continue;
        text += head;
        text += "\n";
    }
    return text;
}

std::size_t HistorySide::ListSize() const {
    std::lock_guard lock(mutex_);
    return list_.size();
}

void History::SaveSide(HistorySide& side, const std::string& name, FileState& state, TickEvents& events,
                       bool whole) {
    uint64_t mark = 0;
    const auto now = std::chrono::steady_clock::now();
    const bool due = whole || !state.due || now >= *state.due;
    // The text is taken under the side's lock; the file is written after it is released.
    std::optional<std::string> text =
        side.TrimAndTakeFileText(state.failing ? std::nullopt : state.written, mark, due);
    if (!text) return;
    // A big file is rewritten less often, so the bytes written stay in proportion.
    auto wait = std::chrono::milliseconds(rate_.minIntervalMs);
    if (rate_.bytesPerSecond > 0)
        wait = std::max<std::chrono::milliseconds>(
            wait, std::chrono::milliseconds(text->size() * 1000 / rate_.bytesPerSecond));
    state.due = now + wait;
    try {
        ReplaceFileAtomically(name, *text);
    } catch (const std::exception& error) {
        writeFailures_.fetch_add(1, std::memory_order_relaxed);
        if (!state.failing) events.failed.push_back(error.what());
        state.failing = true;
        return;
    }
    state.written = mark;
    if (state.failing) events.recovered.push_back("Written again: " + name);
    state.failing = false;
}

TickEvents History::SaveHistory(const std::string& appDir, bool whole) {
    TickEvents events;
    SaveSide(requests, appDir + "RequestLog.txt", requestFile_, events, whole);
    SaveSide(responses, appDir + "ResponsenLog.txt", responseFile_, events, whole);
    return events;
}

}  // namespace velk
