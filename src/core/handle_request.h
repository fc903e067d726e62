#pragma once

#include <cstdint>

namespace velk {

class Connection;

// How a request ended, for the connection's driver to carry out: only the driver sends
// the answer, writes the row's last words and closes.
struct RequestOutcome {
    enum class Kind {
        Answered,    // the page is made: the answer with status code goes out
        Aborted,     // ended with a code: above 0 the answer with it goes out (its body the
                     // error page's), 0 ends unanswered ("aborted"), below 0 closes silently
        Unanswered,  // ends without an answer, the row as it stands
        Refused,     // refused with status code: its status line and an empty body
    };
    Kind kind = Kind::Unanswered;
    int32_t code = 0;
    const char* httpCell = nullptr;  // a refusal's HTTP cell when it shows a word

    static RequestOutcome Answered(int32_t status) { return {Kind::Answered, status}; }
    static RequestOutcome Aborted(int32_t code) { return {Kind::Aborted, code}; }
    static RequestOutcome Unanswered() { return {}; }
    static RequestOutcome Refused(int32_t status, const char* httpCell = nullptr) {
        return {Kind::Refused, status, httpCell};
    }
};

// The whole life of one request on a set-up connection: reads the head (and a POST's
// body), has the page made and says how the request ended.
RequestOutcome HandleRequest(Connection& client);

}  // namespace velk
