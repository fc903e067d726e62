#include "state/variables.h"

#include <algorithm>

namespace velk {

// The address, a NUL (which no dotted address holds), then the name with ASCII letters folded.
std::string VariableStore::KeyOf(std::string_view name, std::string_view ip) {
    std::string key;
    key.reserve(ip.size() + 1 + name.size());
    key.append(ip);
    key.push_back('\0');
    for (char c : name) key.push_back(c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c);
    return key;
}

bool VariableStore::SetVariable(std::string_view assignment, std::string_view ip) {
    std::size_t eq = assignment.find('=');
    if (eq == std::string_view::npos) return true;
    std::string_view name = assignment.substr(0, eq);
    std::string_view value = assignment.substr(eq + 1);
    std::string key = KeyOf(name, ip);
    {
        std::lock_guard lock(mutex_);
        auto found = rowOf_.find(key);
        std::size_t& held = bytesOf_[std::string(ip)];
        if (found != rowOf_.end()) {
            VariableRow& row = rows_[found->second];
            std::size_t after = held - row.Value.size() + value.size();
            if (after > visitorLimit_) return false;
            row.Value = value;
            held = after;
        } else {
            std::size_t after = held + name.size() + value.size() + rowBytes_;
            if (after > visitorLimit_) {
                if (held == 0) bytesOf_.erase(std::string(ip));
                return false;
            }
            rows_.push_back(VariableRow{std::string(name), std::string(value), std::string(ip)});
            rowOf_.emplace(std::move(key), rows_.size() - 1);
            held = after;
        }
    }
    version_.fetch_add(1, std::memory_order_acq_rel);
    return true;
}

std::string VariableStore::GetVariable(std::string_view name, std::string_view ip) const {
    std::string key = KeyOf(name, ip);
    std::lock_guard lock(mutex_);
    auto found = rowOf_.find(key);
    return found == rowOf_.end() ? std::string() : rows_[found->second].Value;
}

bool VariableStore::TestVariable(std::string_view assignment, std::string_view ip) const {
    std::size_t eq = assignment.find('=');
    if (eq == std::string_view::npos) return false;
    std::string_view name = assignment.substr(0, eq);
    std::string_view value = assignment.substr(eq + 1);
    std::string key = KeyOf(name, ip);
    std::lock_guard lock(mutex_);
    auto found = rowOf_.find(key);
    return found != rowOf_.end() && rows_[found->second].Value == value;
}

void VariableStore::RemoveVariablesOf(std::string_view ip) {
    std::size_t removed;
    {
        std::lock_guard lock(mutex_);
        std::size_t before = rows_.size();
        std::erase_if(rows_, [&](const VariableRow& row) { return row.IP == ip; });
        removed = before - rows_.size();
        if (removed) {
            rowOf_.clear();
            for (std::size_t i = 0; i < rows_.size(); ++i) rowOf_.emplace(KeyOf(rows_[i].Name, rows_[i].IP), i);
        }
        bytesOf_.erase(std::string(ip));
    }
    if (removed) version_.fetch_add(1, std::memory_order_acq_rel);
}

std::vector<VariableRow> VariableStore::Rows() const {
    std::lock_guard lock(mutex_);
    return rows_;
}

}  // namespace velk
