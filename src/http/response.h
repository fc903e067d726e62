#pragma once

#include <string>

#include "http/response_body.h"

namespace velk {

// The answer as the steps build it: its head (status line and header lines), its body
// and the content type the head names.
struct Response {
    std::string Head;
    ResponseBody Body;
    std::string ContentType;
};

// Sends parts of the answer before it ends, for a page that flushes early. False when
// the connection failed: it then ends unanswered.
class EarlyOutput {
public:
    // The Head as it stands: after it no other head goes out.
    virtual bool SendHead() = 0;
    virtual bool SendBody() = 0;
    virtual bool HeadSent() const = 0;

protected:
    ~EarlyOutput() = default;
};

}  // namespace velk
