/*
 * Builds the settings in layers: LoopbackSettings changes a few defaults and the other two start
 * from its result, so a change there reaches them all.
 */
#include "support/TestSettings.h"

namespace velk::test {

Settings LoopbackSettings(int readTimeoutMs) {
    Settings settings;
    settings.ServerPort = 0;
    settings.ListenAddress = "127.0.0.1";
    settings.ReadTimeoutMs = readTimeoutMs;
    // Every tick writes what changed, so a test sees it at once.
    settings.HistoryMinWriteIntervalMs = 0;
    settings.HistoryWriteBytesPerSecond = 0;
    return settings;
}

Settings TestSettings() { return LoopbackSettings(2000); }

Settings QuickSettings() {
    // Reads give up after 20 ms here, against 2000 in TestSettings; port, address and history
    // values stay as LoopbackSettings set them.
    Settings settings = LoopbackSettings(20);
    settings.SleepLimitMs = 0;
    settings.MaxHeadBytes = 16 * 1024;
    settings.MaxBodyLineBytes = 256 * 1024;
    settings.MaxLineBytes = 64 * 1024;
    settings.MaxFormQueryBytes = 256 * 1024;
    settings.MaxPluginDepth = 2;
    return settings;
}

}  // namespace velk::test
