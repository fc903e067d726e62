#include "script/page.h"

#include "script/placeholders.h"

namespace velk {

PageRun::PageRun(Site& site, Response& response, EarlyOutput& output, const std::string& peerIP,
                 const std::string& localIP, const int& clientId, const int& socket)
    : site(site),
      response(response),
      output(output),
      PeerIP(peerIP),
      LocalIP(localIP),
      ClientID(clientId),
      Socket(socket) {}

PageRun::~PageRun() = default;

RequestPathIndex& PageRun::PathIndex() {
    if (!pathIndex_) pathIndex_ = std::make_unique<RequestPathIndex>();
    return *pathIndex_;
}

}  // namespace velk
