#include "script/placeholders.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/Server.h"
#include "core/client.h"

namespace velk {

namespace {

// The pieces of the request's query, split at every "&"; none when there is no "?".
std::vector<std::string_view> QueryPieces(std::string_view requestPath) {
    std::vector<std::string_view> pieces;
    std::size_t question = requestPath.find('?');
    if (question == std::string_view::npos) return pieces;
    std::string_view query = requestPath.substr(question + 1);
    for (;;) {
        std::size_t amp = query.find('&');
        pieces.push_back(query.substr(0, amp));
        if (amp == std::string_view::npos) return pieces;
        query.remove_prefix(amp + 1);
    }
}

// Parameter n (from 1) of the pieces; nothing when it is absent.
std::optional<std::string_view> ParamOfPieces(const std::vector<std::string_view>& pieces, std::size_t n) {
    if (n == 0 || n > pieces.size()) return std::nullopt;
    std::string_view piece = pieces[n - 1];
    std::size_t equals = piece.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    return piece.substr(equals + 1);
}

// The largest number that a "#P" placeholder of the line could still match; 0 when
// there is none. Values have no leading zero, so a run starting with "0" matches none.
uint64_t LargestMatchableParam(std::string_view line) {
    uint64_t largest = 0;
    for (std::size_t at = line.find("#P"); at != std::string_view::npos; at = line.find("#P", at + 2)) {
        uint64_t value = 0;
        int digits = 0;
        for (std::size_t i = at + 2; i < line.size() && line[i] >= '0' && line[i] <= '9' && digits < 18; ++i, ++digits)
            value = value * 10 + uint64_t(line[i] - '0');
        if (digits > 0 && line[at + 2] != '0' && value > largest) largest = value;
    }
    return largest;
}

void SubstituteParams(std::string& line, std::string_view requestPath) {
    std::vector<std::string_view> pieces = QueryPieces(requestPath);
    uint64_t largest = LargestMatchableParam(line);
    for (std::size_t n = 1; n <= pieces.size() && n <= largest; ++n) {
        std::optional<std::string_view> value = ParamOfPieces(pieces, n);
        // The first absent parameter ends the pass; its own placeholder stays as written.
        if (!value) return;
        std::string placeholder = "#P" + std::to_string(n);
        std::size_t at = line.find(placeholder);
        if (at == std::string::npos) continue;
        line.replace(at, placeholder.size(), *value);
        largest = LargestMatchableParam(line);
    }
}

void ReplaceEvery(std::string& line, std::string_view placeholder, std::string_view value) {
    for (std::size_t at = line.find(placeholder); at != std::string::npos; at = line.find(placeholder, at)) {
        line.replace(at, placeholder.size(), value);
        at += value.size();
    }
}

// "#VAR" / "#VAR2": keyword, one separator of any kind, the name, "#".
void ReplaceVariables(std::string& line, std::string_view keyword, const AClientThread& client) {
    const VariableStore& variables = client.server().variables();
    for (std::size_t at = line.find(keyword); at != std::string::npos; at = line.find(keyword, at)) {
        std::size_t nameStart = at + keyword.size() + 1;
        std::size_t hash = nameStart < line.size() ? line.find('#', nameStart) : std::string::npos;
        std::string name;
        std::size_t length;
        if (hash == std::string::npos) {
            length = std::min(keyword.size() + 2, line.size() - at);
        } else {
            name = line.substr(nameStart, hash - nameStart);
            length = hash + 1 - at;
        }
        std::string value = variables.GetVariable(name, client.PeerIP);
        line.replace(at, length, value);
        at += value.size();
    }
}

}  // namespace

std::string GetQueryParam(const AClientThread& client, int n) {
    if (n < 1) return AbsentMarker;
    std::optional<std::string_view> value = ParamOfPieces(QueryPieces(client.RequestPath), std::size_t(n));
    return value ? std::string(*value) : AbsentMarker;
}

std::string PathText(std::string_view requestPath) {
    std::string text(requestPath);
    std::size_t dot = text.find('.');
    if (dot != std::string::npos) {
        std::size_t separator = text.find_last_of("\\/", dot);
        if (separator != std::string::npos) text.resize(separator + 1);
    }
    for (char& c : text)
        if (c == '\\') c = '/';
    if (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

std::string FileText(std::string_view requestPath) {
    std::size_t separator = requestPath.find_last_of("\\/");
    std::string_view file = separator == std::string_view::npos ? requestPath : requestPath.substr(separator + 1);
    return std::string(file.substr(0, file.find('?')));
}

std::string SubstituteLine(const AClientThread& client, std::string_view text) {
    std::string line(text);
    SubstituteParams(line, client.RequestPath);
    ReplaceEvery(line, "#ID", std::to_string(client.ClientID));
    ReplaceEvery(line, "#HOST", client.LocalIP);
    ReplaceEvery(line, "#IP", client.PeerIP);
    ReplaceVariables(line, "#VAR2", client);
    ReplaceVariables(line, "#VAR", client);
    ReplaceEvery(line, "#PATH", PathText(client.RequestPath));
    ReplaceEvery(line, "#FILE", FileText(client.RequestPath));
    return line;
}

}  // namespace velk
