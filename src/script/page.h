#pragma once

#include <memory>
#include <string>

#include "script/script_state.h"

namespace velk {

class EarlyOutput;
class RequestPathIndex;
class Site;
struct Response;

// One page being made for one request: who asks and what, the script's state, and
// where the answer goes. The connection holds it; the page steps take it alone.
struct PageRun {
    PageRun(Site& site, Response& response, EarlyOutput& output, const std::string& peerIP,
            const std::string& localIP, const int& clientId, const int& socket);
    ~PageRun();
    PageRun(const PageRun&) = delete;
    PageRun& operator=(const PageRun&) = delete;

    Site& site;
    Response& response;
    EarlyOutput& output;
    const std::string& PeerIP;
    const std::string& LocalIP;  // the server's own address on the connection ("#HOST")
    const int& ClientID;
    const int& Socket;  // -1 without one; a plug-in's wait watches it for the client's end

    ScriptState Script;
    // The request target as the page sees it: "\" separators, a POST's fields joined as
    // its query.
    std::string Target;
    // Base folder of page files: AppDir at first, the HTML folder for a page.
    std::string DocumentRoot;

    // What the placeholders worked out of Target, kept for the request's lines.
    RequestPathIndex& PathIndex();

private:
    std::unique_ptr<RequestPathIndex> pathIndex_;
};

}  // namespace velk
