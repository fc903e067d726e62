#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk {

struct PageRun;

// The work of SubstitutePlaceholders: bytes scanned, copied or dropped, so that a caller
// can hold it against the sizes that went in and came out.
struct SubstituteWork {
    uint64_t steps = 0;
};

// The line with its placeholders replaced; nothing when it would pass limit bytes, found
// before the memory is taken.
std::optional<std::string> SubstitutePlaceholders(PageRun& page, std::string_view line, std::size_t limit,
                                                  SubstituteWork* work = nullptr);

// What the placeholders read of one request path, worked out once for all the lines
// of a request: the query's present parameters and the #PATH and #FILE texts.
class RequestPathIndex {
public:
    // True when this was built for the path as it stands.
    bool Matches(std::string_view requestPath) const;
    void Build(std::string_view requestPath, SubstituteWork* work);

    // How many parameters from 1 on are present; #P numbers above stay unchanged.
    std::size_t Present() const { return present_; }
    // Parameter n, 1 <= n <= Present().
    std::string_view Value(std::string_view requestPath, std::size_t n, SubstituteWork* work) const;
    // #PATH is the first PathLength() bytes with "\" read as "/"; #FILE a plain slice.
    std::size_t PathLength() const { return pathLength_; }
    std::size_t FileStart() const { return fileStart_; }
    std::size_t FileLength() const { return fileLength_; }

    // Every this many pieces one start is kept; the others are found from it.
    static constexpr std::size_t kSampleEvery = 16;

private:
    const char* data_ = nullptr;
    std::size_t size_ = 0;
    std::string key_;
    bool built_ = false;
    std::size_t present_ = 0;
    std::vector<std::size_t> sampleStarts_;
    std::size_t pathLength_ = 0;
    std::size_t fileStart_ = 0;
    std::size_t fileLength_ = 0;
};

}  // namespace velk
