#include "script/placeholders.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>
#include <utility>

#include "http/status.h"
#include "script/page.h"
#include "script/site.h"
#include "state/variables.h"
#include "util/text.h"

namespace velk {

namespace {

void Count(SubstituteWork* work, uint64_t steps) {
    if (work) work->steps += steps;
}

// What RequestPathIndex keeps of the path it was built for, beside its place and size: a
// short path whole, a long one by its ends and bytes spread over it. The path is set
// before a request's first line and left alone after it; this guards against a record
// whose path is set again without a cost per line that grows with the path.
constexpr std::size_t kWholeKey = 4096;
constexpr std::size_t kEdgeBytes = 32;
constexpr std::size_t kSpreadBytes = 64;

std::string KeyOf(std::string_view text) {
    if (text.size() <= kWholeKey) return std::string(text);
    std::string key(text.substr(0, kEdgeBytes));
    key.append(text.substr(text.size() - kEdgeBytes));
    for (std::size_t i = 1; i <= kSpreadBytes; ++i) key.push_back(text[text.size() / (kSpreadBytes + 1) * i]);
    return key;
}

// Whether KeyOf(text) is key, found without building it: it is asked for every line.
bool HasKey(std::string_view text, std::string_view key) {
    if (text.size() <= kWholeKey) return text == key;
    if (key.size() != 2 * kEdgeBytes + kSpreadBytes) return false;
    if (key.substr(0, kEdgeBytes) != text.substr(0, kEdgeBytes)) return false;
    if (key.substr(kEdgeBytes, kEdgeBytes) != text.substr(text.size() - kEdgeBytes)) return false;
    for (std::size_t i = 1; i <= kSpreadBytes; ++i)
        if (key[2 * kEdgeBytes + i - 1] != text[text.size() / (kSpreadBytes + 1) * i]) return false;
    return true;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The "#P" pass. The rule, for n = 1, 2, ...: the first "#Pn" of the line as it then
// stands takes parameter n, and the first absent parameter ends the pass. Run that way,
// every n rescans and shifts the whole line. Here the line is built in one walk: the
// text that a replacement inserts is read next, in place, and a placeholder takes the
// smallest of its numbers that no placeholder further left took first. That gives the
// same line because of time: a number n counts only if "#P" and the digits of n all
// stood together before step n, so every character carries the step at which it came
// to follow the one before it. A placeholder cut short by a "#" waits: should that "#"
// start a placeholder that is replaced, what is inserted may carry on its digits.
class ParamPass {
public:
    ParamPass(std::string_view line, std::string_view path, const RequestPathIndex& index, std::size_t limit,
              SubstituteWork* work)
        : line_(line), path_(path), index_(index), limit_(limit), work_(work) {}

    bool Run(std::string& out);

private:
    enum class Kind { None, Hash, HashP };
    // A source of characters: the line (step 0) or a parameter inserted at its step.
    // A chain of parameters can stack one per parameter, so they are kept small.
    struct Source {
        uint32_t pos;
        uint32_t step;
    };

    bool Exhausted(const Source& s) const {
        if (s.step == 0) return s.pos >= line_.size();
        return s.pos >= path_.size() || path_[s.pos] == '&';
    }
    char Take(Source& s) const { return s.step == 0 ? line_[s.pos++] : path_[s.pos++]; }

    void Start(std::size_t at, std::size_t step) {
        kind_ = Kind::Hash;
        tokenStart_ = at;
        tokenStep_ = step;
        number_ = 0;
        digits_ = 0;
    }
    void Drop() {
        kind_ = Kind::None;
        waiting_.clear();
    }
    // The token stops at a "#" that may yet go away with its replacement; it waits for
    // that unless it can never take a number, and then nothing before it can either.
    // A character that ends the token: a "#" starts the next one, which the token waits
    // for; anything else drops it.
    void WaitOrDrop(char c, std::size_t at, std::size_t step) {
        if (c == '#') {
            Wait();
            Start(at, step);
        } else {
            Drop();
        }
    }
    void Wait() {
        bool canGrow = kind_ == Kind::Hash || digits_ == 0 || number_ * 10 <= index_.Present();
        if (!canGrow) {
            waiting_.clear();
        } else if (!waiting_.empty() && waiting_.back().first == tokenStep_) {
            ++waiting_.back().second;
        } else {
            waiting_.emplace_back(uint32_t(tokenStep_), 1);
        }
    }
    // The token that waited last ends right at the end of out again: read it back. What
    // follows it now came to follow it at the step that took the text between away.
    void Resume(const std::string& out, std::size_t takenAt) {
        std::size_t step = std::max<std::size_t>(waiting_.back().first, takenAt);
        if (--waiting_.back().second == 0) waiting_.pop_back();
        std::size_t end = out.size();
        if (out[end - 1] == '#') {
            Start(end - 1, step);
            return;
        }
        std::size_t at = end;
        while (IsDigit(out[at - 1])) --at;
        Count(work_, end - at);
        Start(at - 2, step);
        kind_ = Kind::HashP;
        for (std::size_t i = at; i < end; ++i) number_ = number_ * 10 + std::size_t(out[i] - '0');
        digits_ = end - at;
    }
    void Claim(std::string& out, std::size_t n) {
        claimed_.insert(n);
        Count(work_, out.size() - tokenStart_);
        out.resize(tokenStart_);
        kind_ = Kind::None;
        joinStep_ = std::max(joinStep_, n);
        std::string_view value = index_.Value(path_, n, work_);
        if (!value.empty()) sources_.push_back(Source{uint32_t(value.data() - path_.data()), uint32_t(n)});
        if (!waiting_.empty()) Resume(out, n);
    }

    std::string_view line_;
    std::string_view path_;
    const RequestPathIndex& index_;
    std::size_t limit_;
    SubstituteWork* work_;
    // The numbers taken so far: as many as the line has placeholders, however many
    // parameters the query holds.
    std::unordered_set<std::size_t> claimed_;
    std::vector<Source> sources_;
    // Tokens that stopped at a "#", each as the step its characters came together,
    // runs of equal steps held once: (step, count).
    std::vector<std::pair<uint32_t, uint32_t>> waiting_;
    Kind kind_ = Kind::None;
    std::size_t tokenStart_ = 0;
    std::size_t tokenStep_ = 0;
    std::size_t number_ = 0;
    std::size_t digits_ = 0;
    std::size_t joinStep_ = 0;
};

bool ParamPass::Run(std::string& out) {
    out.clear();
    // Positions and steps fit 32 bits far above every ceiling a line or a request has.
    if (line_.size() >= UINT32_MAX || path_.size() >= UINT32_MAX) return false;
    ReserveCapped(out, std::min(limit_, line_.size()), limit_);
    sources_.push_back(Source{0, 0});
    const std::size_t present = index_.Present();
    for (;;) {
        while (!sources_.empty() && Exhausted(sources_.back())) {
            joinStep_ = std::max<std::size_t>(joinStep_, sources_.back().step);
            sources_.pop_back();
        }
        if (sources_.empty()) return true;
        Source& source = sources_.back();
        const std::size_t sourceStep = source.step;
        if (kind_ == Kind::None) {
            // Between placeholders the text is copied as it stands, up to the next "#".
            std::string_view text = sourceStep == 0 ? line_ : path_;
            std::size_t end = source.pos;
            while (end < text.size() && text[end] != '#' && (sourceStep == 0 || text[end] != '&')) ++end;
            if (end > source.pos) {
                std::size_t run = end - source.pos;
                if (out.size() + run > limit_) return false;
                ReserveCapped(out, out.size() + run, limit_);
                out.append(text, source.pos, run);
                Count(work_, run);
                source.pos = uint32_t(end);
                joinStep_ = 0;
                continue;
            }
        }
        const char c = Take(source);
        const std::size_t join = std::max(sourceStep, joinStep_);
        joinStep_ = 0;
        Count(work_, 1);
        if (out.size() >= limit_) return false;
        if (out.size() == out.capacity()) ReserveCapped(out, out.size() + 1, limit_);
        out.push_back(c);

        switch (kind_) {
        case Kind::None:
            if (c == '#') Start(out.size() - 1, sourceStep);
            break;
        case Kind::Hash:
            if (c == 'P') {
                kind_ = Kind::HashP;
                tokenStep_ = std::max(tokenStep_, join);
            } else {
                WaitOrDrop(c, out.size() - 1, sourceStep);
            }
            break;
        case Kind::HashP:
            if (IsDigit(c)) {
                if (digits_ == 0 && c == '0') {
                    Drop();
                    break;
                }
                number_ = number_ * 10 + std::size_t(c - '0');
                ++digits_;
                tokenStep_ = std::max(tokenStep_, join);
                if (number_ > present) {
                    Drop();
                } else if (number_ > tokenStep_ && !claimed_.contains(number_)) {
                    Claim(out, number_);
                }
            } else {
                WaitOrDrop(c, out.size() - 1, sourceStep);
            }
            break;
        }
    }
}

// One pass over every occurrence of a fixed placeholder, in one walk: text that the
// pass inserts is never searched again, so the walk goes on in the line it reads. The
// result's size is known from the count of occurrences, so a line that would pass the
// limit takes no memory, and one that fits is made in one piece.
template <typename Insert>
bool ReplaceEvery(const std::string& in, std::string& out, std::string_view placeholder, std::size_t valueSize,
                  std::size_t limit, SubstituteWork* work, Insert insert) {
    std::size_t count = 0;
    for (std::size_t at = in.find(placeholder); at != std::string::npos; at = in.find(placeholder, at + placeholder.size()))
        ++count;
    Count(work, in.size());
    // in.size() >= count * placeholder.size(), so only the growth can pass the limit.
    if (valueSize > placeholder.size() && count > (limit - std::min(limit, in.size())) / (valueSize - placeholder.size()))
        return false;
    std::size_t size = in.size() - count * placeholder.size() + count * valueSize;
    if (size > limit) return false;
    out.clear();
    ReserveCapped(out, size, size);
    std::size_t from = 0;
    for (std::size_t at = in.find(placeholder); at != std::string::npos; at = in.find(placeholder, from)) {
        out.append(in, from, at - from);
        insert(out);
        Count(work, at - from + placeholder.size() + valueSize);
        from = at + placeholder.size();
    }
    out.append(in, from, std::string::npos);
    Count(work, in.size() - from);
    return true;
}

// "#VAR" / "#VAR2": keyword, one separator of any kind, the name, "#".
bool ReplaceVariables(const std::string& in, std::string& out, std::string_view keyword, const PageRun& page,
                      std::size_t limit, SubstituteWork* work) {
    const VariableStore& variables = page.site.variables();
    out.clear();
    std::size_t from = 0;
    for (std::size_t at = in.find(keyword); at != std::string::npos; at = in.find(keyword, from)) {
        std::size_t nameStart = at + keyword.size() + 1;
        std::size_t hash = nameStart < in.size() ? in.find('#', nameStart) : std::string::npos;
        std::string_view name;
        std::size_t length;
        if (hash == std::string::npos) {
            length = std::min(keyword.size() + 2, in.size() - at);
        } else {
            name = std::string_view(in).substr(nameStart, hash - nameStart);
            length = hash + 1 - at;
        }
        std::string value = variables.GetVariable(name, page.PeerIP);
        if (out.size() + (at - from) + value.size() > limit) return false;
        ReserveCapped(out, out.size() + (at - from) + value.size(), limit);
        out.append(in, from, at - from);
        out.append(value);
        Count(work, at - from + length + value.size());
        from = at + length;
    }
    if (out.size() + (in.size() - from) > limit) return false;
    ReserveCapped(out, out.size() + (in.size() - from), limit);
    out.append(in, from, std::string::npos);
    Count(work, in.size() - from);
    return true;
}

}  // namespace

bool RequestPathIndex::Matches(std::string_view requestPath) const {
    return built_ && requestPath.data() == data_ && requestPath.size() == size_ && HasKey(requestPath, key_);
}

void RequestPathIndex::Build(std::string_view path, SubstituteWork* work) {
    data_ = path.data();
    size_ = path.size();
    key_ = KeyOf(path);
    built_ = true;
    Count(work, path.size());

    sampleStarts_.clear();
    present_ = 0;
    std::size_t question = path.find('?');
    if (question != std::string_view::npos) {
        // Parameters count from 1 while each piece holds an "=".
        std::size_t start = question + 1;
        for (;;) {
            std::size_t amp = path.find('&', start);
            std::size_t end = amp == std::string_view::npos ? path.size() : amp;
            if (std::string_view(path).substr(start, end - start).find('=') == std::string_view::npos) break;
            if (present_ % kSampleEvery == 0) sampleStarts_.push_back(start);
            ++present_;
            if (amp == std::string_view::npos) break;
            start = amp + 1;
        }
    }

    pathLength_ = path.size();
    std::size_t dot = path.find('.');
    if (dot != std::string_view::npos) {
        std::size_t separator = path.find_last_of("\\/", dot);
        if (separator != std::string_view::npos) pathLength_ = separator + 1;
    }
    if (pathLength_ > 0 && (path[pathLength_ - 1] == '\\' || path[pathLength_ - 1] == '/')) --pathLength_;

    std::size_t separator = path.find_last_of("\\/");
    fileStart_ = separator == std::string_view::npos ? 0 : separator + 1;
    std::size_t question2 = path.find('?', fileStart_);
    fileLength_ = (question2 == std::string_view::npos ? path.size() : question2) - fileStart_;
}

std::string_view RequestPathIndex::Value(std::string_view path, std::size_t n, SubstituteWork* work) const {
    std::size_t start = sampleStarts_[(n - 1) / kSampleEvery];
    const std::size_t from = start;
    for (std::size_t i = (n - 1) % kSampleEvery; i > 0; --i) start = path.find('&', start) + 1;
    std::size_t end = std::min(path.find('&', start), path.size());
    std::size_t equals = path.find('=', start);
    Count(work, end - from);
    return path.substr(equals + 1, end - equals - 1);
}

std::optional<std::string> SubstitutePlaceholders(PageRun& page, std::string_view text, std::size_t limit,
                                                  SubstituteWork* work) {
    // Every placeholder starts with '#', and values go in only where one stood.
    if (text.find('#') == std::string_view::npos) {
        Count(work, text.size());
        if (text.size() > limit) return std::nullopt;
        return std::string(text);
    }
    const std::string& path = page.Target;
    RequestPathIndex& index = page.PathIndex();
    if (!index.Matches(path)) index.Build(path, work);

    std::string line;
    std::string next;
    Count(work, text.size());
    if (index.Present() > 0 && text.find("#P") != std::string_view::npos) {
        ParamPass pass(text, path, index, limit, work);
        if (!pass.Run(line)) return std::nullopt;
    } else {
        if (text.size() > limit) return std::nullopt;
        line.assign(text);
    }

    // A pass that finds nothing leaves the line as it is.
    auto fixed = [&](std::string_view placeholder, std::string_view value) {
        Count(work, line.size());
        if (line.find(placeholder) == std::string::npos) return true;
        if (!ReplaceEvery(line, next, placeholder, value.size(), limit, work,
                          [&](std::string& out) { out.append(value); }))
            return false;
        line.swap(next);
        return true;
    };
    auto variablesPass = [&](std::string_view keyword) {
        Count(work, line.size());
        if (line.find(keyword) == std::string::npos) return true;
        if (!ReplaceVariables(line, next, keyword, page, limit, work)) return false;
        line.swap(next);
        return true;
    };

    if (!fixed("#ID", std::to_string(page.ClientID))) return std::nullopt;
    if (!fixed("#HOST", page.LocalIP)) return std::nullopt;
    if (!fixed("#IP", page.PeerIP)) return std::nullopt;
    if (!variablesPass("#VAR2")) return std::nullopt;
    if (!variablesPass("#VAR")) return std::nullopt;

    Count(work, line.size());
    if (line.find("#PATH") != std::string::npos) {
        std::string_view folder = std::string_view(path).substr(0, index.PathLength());
        if (!ReplaceEvery(line, next, "#PATH", folder.size(), limit, work, [&](std::string& out) {
                std::size_t at = out.size();
                out.append(folder);
                std::replace(out.begin() + std::ptrdiff_t(at), out.end(), '\\', '/');
            }))
            return std::nullopt;
        line.swap(next);
    }
    if (!fixed("#FILE", std::string_view(path).substr(index.FileStart(), index.FileLength()))) return std::nullopt;
    return line;
}

}  // namespace velk
