/*
 * Runs name lookups on the resolver's own threads so that a waiting job can give up on them.
 * Resolve answers a dotted address at once; otherwise Enqueue queues a request under the shared
 * lock and starts a worker if needed, Work takes requests off the queue and runs the lookup
 * without the lock, and Resolve waits on Idle until its request is finished, cancelled, stopped or
 * out of time. Every piece of state lives in TShared, which each worker keeps alive through its
 * own shared_ptr.
 */
#include "net/client/MvResolver.h"

#include "platform/MvSignals.h"

#include <algorithm>
#include <arpa/inet.h>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace mv {

namespace {

// How often a waiting job looks at its stop request.
constexpr auto StopCheck = std::chrono::milliseconds(100);

// Takes the first IPv4 answer, in network byte order as getaddrinfo gives it; a nonzero code goes
// back as it came.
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
    // Built at the first ResolveHost or SetLookupForTests and destroyed at the program's end, when
    // its destructor waits EndWait.
    static TMvResolver resolver;
    return resolver;
}

} // namespace

// One lookup, shared by its waiter and the worker that does it; guarded by the shared lock.
struct TMvResolver::TRequest {
    std::string Host;
    TMvLookup Lookup;
    // Set by the worker under the lock; the waiter reads Code and Address only after seeing it.
    bool Finished = false;
    int Code = 0;
    uint32_t Address = 0;
};

// What the workers use: kept alive by each of them, so that one let go at the end never touches
// freed memory.
struct TMvResolver::TShared {
    std::mutex Lock;
    std::condition_variable Wake; // work queued, or the stop
    std::condition_variable Idle; // a lookup finished, or the stop
    TMvLookup Lookup;
    std::deque<std::shared_ptr<TRequest>> Queue;
    // Lookups running outside the lock; Stop waits for this to reach 0.
    size_t Busy = 0;
    bool Stopped = false;

    // Busy includes abandoned lookups still running, so the MaxOutstanding cap counts them too.
    size_t OutstandingLocked() const { return Queue.size() + Busy; }
    // A queued request leaves the queue; one under way finishes on its worker, unread.
    void AbandonLocked(const std::shared_ptr<TRequest>& request) {
        auto queued = std::find(Queue.begin(), Queue.end(), request);
        if (queued != Queue.end())
            Queue.erase(queued);
    }
};

TMvResolver::TMvResolver(TMvLookup lookup) : FShared(std::make_shared<TShared>()) {
    FShared->Lookup = std::move(lookup);
}

TMvResolver::~TMvResolver() {
    // Stop comes first so that every waiting worker leaves its wait; the swap is done under the
    // lock because Enqueue adds to FWorkers under it.
    const bool idle = Stop(EndWait);
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(FShared->Lock);
        workers.swap(FWorkers);
    }
    for (std::thread& worker : workers) {
        if (idle)
            worker.join(); // each is waiting for work and sees the stop
        else
            worker.detach(); // see the header: a lookup that cannot be interrupted
    }
}

void TMvResolver::SetLookup(TMvLookup lookup) {
    std::lock_guard lock(FShared->Lock);
    FShared->Lookup = std::move(lookup);
}

size_t TMvResolver::Outstanding() {
    std::lock_guard lock(FShared->Lock);
    return FShared->OutstandingLocked();
}

bool TMvResolver::Stop(std::chrono::milliseconds wait) {
    TShared& shared = *FShared;
    std::unique_lock lock(shared.Lock);
    shared.Stopped = true;
    // Waiters of the dropped requests see Stopped and return Cancelled.
    shared.Queue.clear();
    shared.Wake.notify_all();
    shared.Idle.notify_all(); // the waiters see the stop
    // True only once no lookup is running; a stuck getaddrinfo makes it false after wait.
    return shared.Idle.wait_for(lock, wait, [&] { return shared.Busy == 0; });
}

std::shared_ptr<TMvResolver::TRequest> TMvResolver::Enqueue(const std::string& host, std::string& errorText) {
    TShared& shared = *FShared;
    std::lock_guard lock(shared.Lock);
    if (shared.Stopped) {
        errorText = "name resolution stopped";
        return nullptr;
    }
    // With 16 lookups queued or running, the 17th fails at once.
    if (shared.OutstandingLocked() >= MaxOutstanding) {
        errorText = "too many name lookups under way";
        return nullptr;
    }
    auto request = std::make_shared<TRequest>();
    request->Host = host;
    // The lookup is copied into the request, so a later SetLookup changes only the requests after
    // it.
    request->Lookup = shared.Lookup ? shared.Lookup : TMvLookup(SystemLookup);
    shared.Queue.push_back(request);
    // Workers never end before the stop, so this caps them at 2: the first request starts one (0 <
    // min(2,1)), a second while the first is still out starts another (1 < min(2,2)), and later
    // ones start none.
    if (FWorkers.size() < std::min(Workers, shared.OutstandingLocked()))
        FWorkers.emplace_back([shared = FShared] { Work(shared); });
    shared.Wake.notify_one();
    return request;
}

void TMvResolver::Work(const std::shared_ptr<TShared>& shared) {
    BlockSignalsInThisThread();
    std::unique_lock lock(shared->Lock);
    for (;;) {
        shared->Wake.wait(lock, [&] { return shared->Stopped || !shared->Queue.empty(); });
        if (shared->Stopped)
            return;
        // The worker's own reference keeps the request alive even after its waiter has abandoned
        // it.
        std::shared_ptr<TRequest> request = std::move(shared->Queue.front());
        shared->Queue.pop_front();
        ++shared->Busy;
        // The lookup runs without the lock so that waiters and Enqueue are not held up by a slow
        // name service.
        lock.unlock();
        uint32_t found = 0;
        const int code = request->Lookup(request->Host, found);
        lock.lock();
        --shared->Busy;
        request->Code = code;
        request->Address = found;
        request->Finished = true;
        shared->Idle.notify_all();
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
    TShared& shared = *FShared;
    std::unique_lock lock(shared.Lock);
    while (!request->Finished) {
        if (cancel.load() || shared.Stopped) {
            shared.AbandonLocked(request);
            errorText = "name resolution cancelled";
            return TMvResolveStatus::Cancelled;
        }
        auto now = std::chrono::steady_clock::now();
        if (timeoutMs >= 0 && now >= deadline) {
            shared.AbandonLocked(request);
            errorText = "name resolution timed out";
            return TMvResolveStatus::TimedOut;
        }
        // A cancel request sends no notification, so the wait wakes at least every 100 ms to check
        // it; a 250 ms time-out waits 100, 100, then 50.
        auto step = timeoutMs < 0 ? StopCheck
                                  : std::min<std::chrono::steady_clock::duration>(StopCheck, deadline - now);
        // Idle is notified for every finished lookup, so the loop checks its own request again.
        shared.Idle.wait_for(lock, step);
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
