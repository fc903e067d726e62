#include "state/variables.h"

#include <algorithm>

namespace velk {

namespace {

bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = char(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z') y = char(y - 'a' + 'A');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

void VariableStore::SetVariable(std::string_view assignment, std::string_view ip) {
    std::size_t eq = assignment.find('=');
    if (eq == std::string_view::npos) return;
    std::string_view name = assignment.substr(0, eq);
    std::string_view value = assignment.substr(eq + 1);
    {
        std::lock_guard lock(mutex_);
        auto row = std::find_if(rows_.begin(), rows_.end(),
                                [&](const VariableRow& r) { return r.IP == ip && SameName(r.Name, name); });
        if (row != rows_.end())
            row->Value = value;
        else
            rows_.push_back(VariableRow{std::string(name), std::string(value), std::string(ip)});
    }
    version_.fetch_add(1, std::memory_order_acq_rel);
}

std::string VariableStore::GetVariable(std::string_view name, std::string_view ip) const {
    std::lock_guard lock(mutex_);
    for (const VariableRow& row : rows_)
        if (row.IP == ip && SameName(row.Name, name)) return row.Value;
    return {};
}

bool VariableStore::TestVariable(std::string_view assignment, std::string_view ip) const {
    std::size_t eq = assignment.find('=');
    if (eq == std::string_view::npos) return false;
    std::string_view name = assignment.substr(0, eq);
    std::string_view value = assignment.substr(eq + 1);
    std::lock_guard lock(mutex_);
    for (const VariableRow& row : rows_)
        if (row.IP == ip && SameName(row.Name, name)) return row.Value == value;
    return false;
}

void VariableStore::RemoveVariablesOf(std::string_view ip) {
    std::size_t removed;
    {
        std::lock_guard lock(mutex_);
        std::size_t before = rows_.size();
        std::erase_if(rows_, [&](const VariableRow& row) { return row.IP == ip; });
        removed = before - rows_.size();
    }
    if (removed) version_.fetch_add(1, std::memory_order_acq_rel);
}

std::vector<VariableRow> VariableStore::Rows() const {
    std::lock_guard lock(mutex_);
    return rows_;
}

}  // namespace velk
