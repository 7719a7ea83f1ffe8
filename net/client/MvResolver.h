// Name resolution that a stop can abandon. getaddrinfo cannot be interrupted, so it runs on a
// helper thread of its own; the waiting job gives up on a stop request or its time-out and goes
// on. The helper owns its result jointly with the waiter, so whichever ends last frees it, and an
// abandoned helper finishes by itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace mv {

enum class TMvResolveStatus { Resolved, Failed, Cancelled, TimedOut };

// Resolves host (a name or a dotted address) to a dotted IPv4 address. errorText tells why it
// failed.
TMvResolveStatus ResolveHost(const std::string& host, int timeoutMs, const std::atomic<bool>& cancel,
                             std::string& address, std::string& errorText);

// What does the lookup: returns 0 and the address in network order, or a getaddrinfo error code.
using TMvLookup = std::function<int(const std::string& host, uint32_t& address)>;
// Replaces the lookup (tests); an empty function puts getaddrinfo back.
void SetLookupForTests(TMvLookup lookup);

} // namespace mv
