// Name resolution that a stop can abandon. getaddrinfo cannot be interrupted, so it runs on the
// resolver's own worker threads, a few at most, fed from a queue; the waiting job gives up on a
// stop request or its time-out and goes on. Lookups outstanding (queued or under way) are capped:
// a name service that hangs costs a few threads, not one per attempt of every job.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace mv {

enum class TMvResolveStatus { Resolved, Failed, Cancelled, TimedOut };

// What does the lookup: returns 0 and the address in network order, or a getaddrinfo error code.
using TMvLookup = std::function<int(const std::string& host, uint32_t& address)>;

// Owns its workers: Stop (or the destructor) ends them.
class TMvResolver {
public:
    static constexpr size_t Workers = 2;
    static constexpr size_t MaxOutstanding = 16;
    // How long the destructor (the program's end) waits for the lookups under way.
    static constexpr std::chrono::milliseconds EndWait{500};

    // An empty lookup uses getaddrinfo.
    explicit TMvResolver(TMvLookup lookup = {});
    // Stops with the wait of EndWait and joins the workers. getaddrinfo cannot be interrupted: a
    // worker still in it then is let go instead (the system resolver's own time-outs, resolv.conf,
    // may be minutes); it holds nothing but the state it shares with the resolver, which it keeps
    // alive, throws its result away and ends by itself, or with the process.
    ~TMvResolver();
    TMvResolver(const TMvResolver&) = delete;
    TMvResolver& operator=(const TMvResolver&) = delete;

    TMvResolveStatus Resolve(const std::string& host, int timeoutMs, const std::atomic<bool>& cancel,
                             std::string& address, std::string& errorText);
    // Cancels the queued lookups and every wait at once, and waits up to wait for the lookups
    // under way, whose results are thrown away. False when one was still under way. Resolve
    // fails after a Stop.
    bool Stop(std::chrono::milliseconds wait);
    // Lookups queued or under way, abandoned ones still running included.
    size_t Outstanding();
    // Replaces the lookup for the requests that follow (tests); empty puts getaddrinfo back.
    void SetLookup(TMvLookup lookup);

private:
    struct TRequest;
    struct TShared;

    static void Work(const std::shared_ptr<TShared>& shared);
    std::shared_ptr<TRequest> Enqueue(const std::string& host, std::string& errorText);

    const std::shared_ptr<TShared> FShared;
    std::vector<std::thread> FWorkers; // started with the first lookups; guarded by FShared->Lock
};

// Resolves host (a name or a dotted address) to a dotted IPv4 address through the program's
// resolver. errorText tells why it failed.
TMvResolveStatus ResolveHost(const std::string& host, int timeoutMs, const std::atomic<bool>& cancel,
                             std::string& address, std::string& errorText);

// Replaces the lookup of the program's resolver (tests); an empty function puts getaddrinfo back.
void SetLookupForTests(TMvLookup lookup);

} // namespace mv
