#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velk {

struct VariableRow {
    std::string Name;
    std::string Value;
    std::string IP;
};

// The visitors' page-script variables, each bound to one client address. Names match
// with ASCII letters folded; addresses and values match exactly. One lock.
//
// What one visitor's variables hold (names, values and rowBytes for every row) stays
// within visitorLimit bytes: a setting that would pass it changes nothing.
class VariableStore {
public:
    explicit VariableStore(std::size_t visitorLimit = SIZE_MAX, std::size_t rowBytes = 0)
        : visitorLimit_(visitorLimit), rowBytes_(rowBytes) {}

    // False when the visitor's variables would pass the limit; nothing is set then.
    bool SetVariable(std::string_view assignment, std::string_view ip);
    std::string GetVariable(std::string_view name, std::string_view ip) const;
    bool TestVariable(std::string_view assignment, std::string_view ip) const;
    void RemoveVariablesOf(std::string_view ip);

    std::vector<VariableRow> Rows() const;
    uint64_t Version() const { return version_.load(std::memory_order_acquire); }

private:
    static std::string KeyOf(std::string_view name, std::string_view ip);

    const std::size_t visitorLimit_;
    const std::size_t rowBytes_;
    mutable std::mutex mutex_;
    std::vector<VariableRow> rows_;
    // The row of every (address, folded name), and what each address holds.
    std::unordered_map<std::string, std::size_t> rowOf_;
    std::unordered_map<std::string, std::size_t> bytesOf_;
    std::atomic<uint64_t> version_{0};
};

}  // namespace velk
