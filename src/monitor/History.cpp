#include "monitor/History.h"

#include "util/WinFunc.h"

namespace velk {

HistorySide::HistorySide(std::size_t shown, std::size_t limit) : limit_(limit), slots_(shown) {}

void HistorySide::Record(const std::string& head) {
    {
        std::lock_guard lock(mutex_);
        if (!slots_.empty()) {
            for (std::size_t i = slots_.size() - 1; i > 0; --i) slots_[i] = std::move(slots_[i - 1]);
            slots_[0] = head;
        }
        list_.push_back(head);
    }
    version_.fetch_add(1, std::memory_order_acq_rel);
}

std::string HistorySide::TrimAndTakeFileText() {
    std::lock_guard lock(mutex_);
    while (list_.size() > limit_) list_.pop_front();
    std::string text;
    for (const std::string& entry : list_) {
        text += entry;
        text += "\r\n";
    }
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

void History::SaveHistory(const std::string& appDir) {
    // The text is taken under the side's lock; the file is written after it is released.
    ReplaceFileAtomically(appDir + "RequestLog.txt", requests.TrimAndTakeFileText());
    ReplaceFileAtomically(appDir + "ResponsenLog.txt", responses.TrimAndTakeFileText());
}

}  // namespace velk
