#include "state/visitors.h"

#include <algorithm>

#include "state/variables.h"

namespace velk {

void VisitorTable::TouchVisitor(std::string_view ip) {
    {
        std::lock_guard lock(mutex_);
        auto row = std::find_if(rows_.begin(), rows_.end(), [&](const VisitorRow& r) { return r.IP == ip; });
        if (row != rows_.end())
            row->Timeout = lifetime_;
        else
            rows_.push_back(VisitorRow{std::string(ip), lifetime_});
    }
    version_.fetch_add(1, std::memory_order_acq_rel);
}

void VisitorTable::AgeVisitors() {
    {
        std::lock_guard lock(mutex_);
        for (VisitorRow& row : rows_) --row.Timeout;
        // Lock order: this table, then the variable store (inside RemoveVariablesOf).
        for (const VisitorRow& row : rows_)
            if (row.Timeout <= 0) variables_.RemoveVariablesOf(row.IP);
        std::erase_if(rows_, [](const VisitorRow& row) { return row.Timeout <= 0; });
    }
    version_.fetch_add(1, std::memory_order_acq_rel);
}

std::vector<VisitorRow> VisitorTable::Rows() const {
    std::lock_guard lock(mutex_);
    return rows_;
}

}  // namespace velk
