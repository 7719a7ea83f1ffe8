// The router: empties the inbound spool into local mailboxes and the outbound spool.
#pragma once

#include <string_view>

namespace mv {

// True for an empty domain part, the local domain (letter case ignored) and "[127.0.0.1]".
bool IsLocalDomain(std::string_view domain);

} // namespace mv
