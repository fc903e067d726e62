/*
 * Keeps the variables of visitors, grouped by IP address, within a byte limit for one visitor and
 * one for all together. Names are upper-cased for lookup, so their ASCII case does not matter,
 * while values compare exactly. One mutex guards the rows and the byte counts. A version number
 * rises after a change, once the lock is released, so whoever sees the new number finds the change
 * in place.
 */
#include "state/variables.h"

#include <algorithm>
#include <optional>

#include "util/text.h"

namespace velk {

namespace {

// Both views point into the caller's text and must not outlive it.
struct Assignment {
    std::string_view name;
    std::string_view value;
};

// "name=value", split at its first "="; nothing without one.
std::optional<Assignment> SplitAssignment(std::string_view text) {
    std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    // Later "=" signs stay in the value: "a=b=c" gives "a" and "b=c". "=x" gives an empty name,
    // which is accepted.
    return Assignment{text.substr(0, eq), text.substr(eq + 1)};
}

}  // namespace

// Call with the lock held and the name already upper-cased. The pointer leads into the visitor's
// rows, so it must not be used after the lock is released.
const std::string* VariableStore::FindValue(const std::string& folded, std::string_view ip) const {
    auto visitor = visitors_.find(std::string(ip));
    if (visitor == visitors_.end()) return nullptr;
    auto row = visitor->second.rowOfName.find(folded);
    return row == visitor->second.rowOfName.end() ? nullptr : &visitor->second.rows[row->second].Value;
}

VariableStore::SetResult VariableStore::TrySetVariable(std::string_view assignment, std::string_view ip,
                                                      std::size_t* needed) {
    std::optional<Assignment> split = SplitAssignment(assignment);
    // Text without "=" changes nothing, yet counts as set; needed is left untouched.
    if (!split) return SetResult::Set;
    const auto [name, value] = *split;
    std::string folded = AsciiUpperCase(name);
    {
        std::lock_guard lock(mutex_);
        auto visitor = visitors_.find(std::string(ip));
        VisitorVariables* held = visitor == visitors_.end() ? nullptr : &visitor->second;
        const std::size_t before = held ? held->bytes : 0;
        auto row = held ? held->rowOfName.find(folded) : std::unordered_map<std::string, std::size_t>::iterator{};
        const bool found = held && row != held->rowOfName.end();
        const std::size_t oldValue = found ? held->rows[row->second].Value.size() : 0;
        // A new "color=red" adds 5 + 3 + rowBytes_. "COLOR=green" after it adds only 5 - 3 = 2,
        // since the name and the row are already counted.
        const std::size_t after =
            found ? before - oldValue + value.size() : before + name.size() + value.size() + rowBytes_;
        // Filled in before the limits are tested, so a refused caller also learns how many bytes
        // were lacking room; 0 when the value shrinks or keeps its size.
        if (needed) *needed = after > before ? after - before : 0;
        if (after > visitorLimit_) return SetResult::OverVisitorLimit;
        // Testing for growth first keeps the unsigned difference from wrapping, and lets a value
        // shrink whatever the total is.
        if (after > before && totalBytes_ + (after - before) > totalLimit_) return SetResult::OverTotalLimit;
        if (found) {
            // Only the value changes; the row keeps the spelling its name was first set with.
            held->rows[row->second].Value = value;
        } else {
            if (!held) {
                // Made only after both limits have passed, so a refusal leaves no empty visitor
                // behind.
                held = &visitors_[std::string(ip)];
                held->order = nextOrder_++;
            }
            held->rows.push_back(VariableRow{std::string(name), std::string(value), std::string(ip)});
            // Stores an index, not a pointer, because the vector may move its rows as it grows.
            held->rowOfName.emplace(std::move(folded), held->rows.size() - 1);
        }
        held->bytes = after;
        totalBytes_ = totalBytes_ - before + after;
    }
    version_.fetch_add(1, std::memory_order_acq_rel);
    return SetResult::Set;
}

// An unset name and an empty value both give an empty string; TestVariable tells them apart, as
// "x=" matches only when x is set.
std::string VariableStore::GetVariable(std::string_view name, std::string_view ip) const {
    std::string folded = AsciiUpperCase(name);
    std::lock_guard lock(mutex_);
    const std::string* value = FindValue(folded, ip);
    return value ? *value : std::string();
}

bool VariableStore::TestVariable(std::string_view assignment, std::string_view ip) const {
    std::optional<Assignment> split = SplitAssignment(assignment);
    if (!split) return false;
    std::string folded = AsciiUpperCase(split->name);
    std::lock_guard lock(mutex_);
    const std::string* value = FindValue(folded, ip);
    return value && *value == split->value;
}

void VariableStore::RemoveVariablesOf(std::string_view ip) {
    const std::string key(ip);
    // The detached rows are dropped when this statement ends, after the lock is released.
    DetachVariablesOf({&key, 1});
}

VariableStore::Detached VariableStore::DetachVariablesOf(std::span<const std::string> ips) {
    Detached detached;
    {
        std::lock_guard lock(mutex_);
        for (const std::string& ip : ips) {
            // Extracting unlinks the entry without freeing it, so the caller frees the rows
            // outside the lock. An address listed twice yields nothing the second time, and its
            // bytes are subtracted once.
            auto node = visitors_.extract(ip);
            if (node.empty()) continue;
            totalBytes_ -= node.mapped().bytes;
            detached.push_back(std::move(node));
        }
    }
    if (!detached.empty()) version_.fetch_add(1, std::memory_order_acq_rel);
    return detached;
}

std::size_t VariableStore::TotalBytes() const {
    std::lock_guard lock(mutex_);
    return totalBytes_;
}

std::vector<VariableRow> VariableStore::Rows(std::size_t valueLimit) const {
    constexpr std::string_view kCut = "...";
    auto shown = [&](const std::string& value) {
        if (value.size() <= valueLimit) return value;
        if (valueLimit < kCut.size()) return value.substr(0, valueLimit);
        // With a limit of 8, "abcdefghij" becomes "abcde...", the dots counted in the 8. A limit
        // below 3 leaves no room for them and cuts plainly.
        return value.substr(0, valueLimit - kCut.size()) + std::string(kCut);
    };
    std::vector<VariableRow> rows;
    std::lock_guard lock(mutex_);
    std::vector<const VisitorVariables*> visitors;
    visitors.reserve(visitors_.size());
    std::size_t count = 0;
    for (const auto& [ip, held] : visitors_) {
        visitors.push_back(&held);
        count += held.rows.size();
    }
    // Visitors appear in the order of their first variable; one that was removed and sets a
    // variable again moves to the end.
    std::sort(visitors.begin(), visitors.end(), [](auto* a, auto* b) { return a->order < b->order; });
    rows.reserve(count);
    for (const VisitorVariables* held : visitors)
        for (const VariableRow& row : held->rows) rows.push_back(VariableRow{row.Name, shown(row.Value), row.IP});
    return rows;
}

}  // namespace velk
