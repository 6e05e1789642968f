// One data plane around one adapter: the converter, the local TCP listener with flow dispatch,
// the UDP queue and its consumer, the DNS listeners, and the quit watcher.
#pragma once

#include "common/result.h"
#include "tun/device.h"

namespace maro::tunmain {

class DataPlane;

// Runs the data plane on file until it ends: no error after a requested stop (quit), the
// adapter's driver error (ErrorKind::TunDriver) after an adapter failure.
Status Convert(tun::ReadWriterTun& file, DataPlane& plane);

}  // namespace maro::tunmain
