#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velk {

class VariableStore;

struct VisitorRow {
    std::string IP;
    int32_t Timeout = 0;
};

// Client addresses seen lately, each with its remaining lifetime in timer ticks.
// AgeVisitors takes this table's lock first and the variable store's second.
class VisitorTable {
public:
    VisitorTable(VariableStore& variables, int32_t lifetime) : variables_(variables), lifetime_(lifetime) {}

    void TouchVisitor(std::string_view ip);
    void AgeVisitors();

    std::vector<VisitorRow> Rows() const;
    uint64_t Version() const { return version_.load(std::memory_order_acquire); }

private:
    VariableStore& variables_;
    const int32_t lifetime_;
    mutable std::mutex mutex_;
    std::vector<VisitorRow> rows_;
    std::atomic<uint64_t> version_{0};
};

}  // namespace velk
