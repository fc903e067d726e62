#pragma once

// The Settings that tests, fuzz targets and the soak give their servers. Free of any test
// framework, so the fuzz targets and the soak use it too.

#include "util/Settings.h"

namespace velk::test {

// A server on an ephemeral port of 127.0.0.1 whose reads give up after readTimeoutMs; the rest at
// the defaults.
Settings LoopbackSettings(int readTimeoutMs);
// The tests' servers: a read time-out short enough that a test never waits long on a
// client that sent too little.
Settings TestSettings();
// A connection that must never wait: a very short read time-out, no pauses, and small
// ceilings that keep a run quick whatever its input claims.
Settings QuickSettings();

}  // namespace velk::test
