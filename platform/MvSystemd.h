// Tells systemd about the daemon's state ("READY=1", "STOPPING=1", "STATUS=...") through
// $NOTIFY_SOCKET when it is set; does nothing otherwise. Safe from any thread.
#pragma once

#include <string>

namespace mv {

bool NotifySystemd(const std::string& state);

} // namespace mv
