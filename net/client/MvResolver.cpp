#include "net/client/MvResolver.h"

#include <algorithm>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace mv {

namespace {

// How often a waiting job looks at its stop request.
constexpr auto StopCheck = std::chrono::milliseconds(100);

int SystemLookup(const std::string& host, uint32_t& address) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &result);
    if (rc != 0)
        return rc;
    if (result == nullptr)
        return EAI_NONAME;
    address = reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(result);
    return 0;
}

std::string DottedText(uint32_t networkAddress) {
    in_addr address{};
    address.s_addr = networkAddress;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

// The program's resolver: its workers end when the program does.
TMvResolver& ProgramResolver() {
    static TMvResolver resolver;
    return resolver;
}

} // namespace

// One lookup, shared by its waiter and the worker that does it; guarded by the resolver's lock.
struct TMvResolver::TRequest {
    std::string Host;
    TMvLookup Lookup;
    bool Finished = false;
    bool Abandoned = false;
    int Code = 0;
    uint32_t Address = 0;
};

TMvResolver::TMvResolver(TMvLookup lookup) : FLookup(std::move(lookup)) {}

TMvResolver::~TMvResolver() {
    Stop(std::chrono::milliseconds(0));
    FWorkers.clear(); // joins: a lookup under way ends by the system resolver's own time-outs
}

void TMvResolver::SetLookup(TMvLookup lookup) {
    std::lock_guard lock(FLock);
    FLookup = std::move(lookup);
}

size_t TMvResolver::Outstanding() {
    std::lock_guard lock(FLock);
    return OutstandingLocked();
}

bool TMvResolver::Stop(std::chrono::milliseconds wait) {
    std::unique_lock lock(FLock);
    FStopped = true;
    for (const auto& request : FQueue)
        request->Abandoned = true;
    FQueue.clear();
    for (auto& worker : FWorkers)
        worker.request_stop();
    FWake.notify_all();
    FIdle.notify_all(); // the waiters see the stop
    return FIdle.wait_for(lock, wait, [this] { return FBusy == 0; });
}

std::shared_ptr<TMvResolver::TRequest> TMvResolver::Enqueue(const std::string& host, std::string& errorText) {
    std::lock_guard lock(FLock);
    if (FStopped) {
        errorText = "name resolution stopped";
        return nullptr;
    }
    if (OutstandingLocked() >= MaxOutstanding) {
        errorText = "too many name lookups under way";
        return nullptr;
    }
    auto request = std::make_shared<TRequest>();
    request->Host = host;
    request->Lookup = FLookup ? FLookup : TMvLookup(SystemLookup);
    FQueue.push_back(request);
    if (FWorkers.size() < std::min(Workers, OutstandingLocked()))
        FWorkers.emplace_back([this](std::stop_token stop) { Work(stop); });
    FWake.notify_one();
    return request;
}

void TMvResolver::Abandon(const std::shared_ptr<TRequest>& request) {
    request->Abandoned = true;
    // A queued request leaves the queue; one under way finishes on its worker, unread.
    auto queued = std::find(FQueue.begin(), FQueue.end(), request);
    if (queued != FQueue.end())
        FQueue.erase(queued);
}

void TMvResolver::Work(std::stop_token stop) {
    std::unique_lock lock(FLock);
    for (;;) {
        FWake.wait(lock, stop, [this] { return !FQueue.empty(); });
        if (FQueue.empty())
            return; // stopped
        std::shared_ptr<TRequest> request = std::move(FQueue.front());
        FQueue.pop_front();
        ++FBusy;
        lock.unlock();
        uint32_t found = 0;
        const int code = request->Lookup(request->Host, found);
        lock.lock();
        --FBusy;
        request->Code = code;
        request->Address = found;
        request->Finished = true;
        FIdle.notify_all();
    }
}

TMvResolveStatus TMvResolver::Resolve(const std::string& host, int timeoutMs, const std::atomic<bool>& cancel,
                                      std::string& address, std::string& errorText) {
    in_addr literal{};
    if (inet_pton(AF_INET, host.c_str(), &literal) == 1) {
        address = host;
        return TMvResolveStatus::Resolved;
    }
    const std::shared_ptr<TRequest> request = Enqueue(host, errorText);
    if (!request)
        return TMvResolveStatus::Failed;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    std::unique_lock lock(FLock);
    while (!request->Finished) {
        if (cancel.load() || FStopped) {
            Abandon(request);
            errorText = "name resolution cancelled";
            return TMvResolveStatus::Cancelled;
        }
        auto now = std::chrono::steady_clock::now();
        if (timeoutMs >= 0 && now >= deadline) {
            Abandon(request);
            errorText = "name resolution timed out";
            return TMvResolveStatus::TimedOut;
        }
        auto step = timeoutMs < 0 ? StopCheck
                                  : std::min<std::chrono::steady_clock::duration>(StopCheck, deadline - now);
        FIdle.wait_for(lock, step);
    }
    if (request->Code != 0) {
        errorText = gai_strerror(request->Code);
        return TMvResolveStatus::Failed;
    }
    address = DottedText(request->Address);
    return TMvResolveStatus::Resolved;
}

TMvResolveStatus ResolveHost(const std::string& host, int timeoutMs, const std::atomic<bool>& cancel,
                             std::string& address, std::string& errorText) {
    return ProgramResolver().Resolve(host, timeoutMs, cancel, address, errorText);
}

void SetLookupForTests(TMvLookup lookup) {
    ProgramResolver().SetLookup(std::move(lookup));
}

} // namespace mv
