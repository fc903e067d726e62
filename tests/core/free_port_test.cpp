// The port the window offers when its own is taken: the first from a number up that
// the listener could bind on every address, which a listener on one address rules out.
#include <gtest/gtest.h>

#include "support/TestServer.h"

namespace velk::test {
namespace {

TEST(FreePort, OnEveryAddressAPortThatOneAddressHoldsIsSkipped) {
    TestServer holder;  // listening on 127.0.0.1 alone
    Settings settings = TestSettings();
    settings.ListenAddress.clear();  // every address; this server never listens
    AppFolder dir;
    Server server(dir.AppDir(), settings);
    const int found = server.FirstFreePort(holder.port());
    EXPECT_GT(found, holder.port());
    EXPECT_LE(found, 65535);
}

}  // namespace
}  // namespace velk::test
