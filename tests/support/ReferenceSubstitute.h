/*
 * Replaces the placeholders of one line with values from a request, one kind after another. The
 * order is part of the result, because a later pass also searches what an earlier one put in: a
 * query value of "#IP" ends up as the peer address. The repeating passes step over each value they
 * insert, so none expands its own output or loops on it.
 */
#pragma once

// The placeholder passes written the plain way: every replacement shifts the rest of the
// line and every number searches the whole line again. Slow on long lines, but its
// result is the rule itself, so the server's one-walk passes are checked against it.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::test {

struct ReferenceRequest {
    std::string requestPath;
    int clientId = 1;
    std::string localIp;
    std::string peerIp;
    std::function<std::string(std::string_view name)> variable;
};

inline std::string ReferenceSubstitute(const ReferenceRequest& r, std::string line) {
    std::vector<std::string_view> pieces;
    std::string_view path = r.requestPath;
    if (std::size_t question = path.find('?'); question != std::string_view::npos) {
        std::string_view query = path.substr(question + 1);
        for (;;) {
            std::size_t amp = query.find('&');
            pieces.push_back(query.substr(0, amp));
            if (amp == std::string_view::npos) break;
            query.remove_prefix(amp + 1);
        }
    }
    // Piece n replaces the first #Pn only, and a piece without "=" ends the pass: with
    // "a=1&b&c=3", #P1 becomes 1 and #P3 stays. #P1 also matches the start of "#P10".
    for (std::size_t n = 1;; ++n) {
        if (n > pieces.size()) break;
        std::size_t equals = pieces[n - 1].find('=');
        if (equals == std::string_view::npos) break;
        std::string placeholder = "#P" + std::to_string(n);
        std::size_t at = line.find(placeholder);
        if (at != std::string::npos) line.replace(at, placeholder.size(), pieces[n - 1].substr(equals + 1));
    }
    auto every = [&](std::string_view placeholder, const std::string& value) {
        for (std::size_t at = line.find(placeholder); at != std::string::npos; at = line.find(placeholder, at)) {
            line.replace(at, placeholder.size(), value);
            at += value.size();
        }
    };
    auto variables = [&](std::string_view keyword) {
        for (std::size_t at = line.find(keyword); at != std::string::npos; at = line.find(keyword, at)) {
            // The character after the keyword is skipped, whatever it is: "#VAR=x#" gives the name
            // "x" and replaces 7 characters.
            std::size_t nameStart = at + keyword.size() + 1;
            std::size_t hash = nameStart < line.size() ? line.find('#', nameStart) : std::string::npos;
            std::string name;
            std::size_t length;
            if (hash == std::string::npos) {
                // Without a closing "#" the name is empty and at most two characters go with the
                // keyword: in "#VAR=abc" the value replaces "#VAR=a" and "bc" stays.
                length = std::min(keyword.size() + 2, line.size() - at);
            } else {
                name = line.substr(nameStart, hash - nameStart);
                length = hash + 1 - at;
            }
            std::string value = r.variable(name);
            line.replace(at, length, value);
            at += value.size();
        }
    };
    every("#ID", std::to_string(r.clientId));
    every("#HOST", r.localIp);
    every("#IP", r.peerIp);
    // This pass must precede #VAR, which would match its start and read "#VAR2=x#" as the name
    // "=x".
    variables("#VAR2");
    variables("#VAR");
    std::string folder(path);
    // The cut falls after the last separator before the first dot: "/a/b.html?x=1" ends as "/a". A
    // path without a dot is not cut, query included.
    if (std::size_t dot = folder.find('.'); dot != std::string::npos) {
        std::size_t separator = folder.find_last_of("\\/", dot);
        if (separator != std::string::npos) folder.resize(separator + 1);
    }
    std::replace(folder.begin(), folder.end(), '\\', '/');
    if (!folder.empty() && folder.back() == '/') folder.pop_back();
    every("#PATH", folder);
    // The query is searched too, so "/f.html?p=a/b" gives the file "b".
    std::size_t separator = path.find_last_of("\\/");
    std::string_view file = separator == std::string_view::npos ? path : path.substr(separator + 1);
    every("#FILE", std::string(file.substr(0, file.find('?'))));
    return line;
}

}  // namespace velk::test
