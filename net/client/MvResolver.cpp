#include "net/client/MvResolver.h"

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>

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

std::mutex LookupLock;
TMvLookup CurrentLookup;

TMvLookup Lookup() {
    std::lock_guard lock(LookupLock);
    return CurrentLookup ? CurrentLookup : TMvLookup(SystemLookup);
}

// Shared by the waiting job and the helper thread.
struct TLookupState {
    std::mutex Lock;
    std::condition_variable Done;
    bool Finished = false;
    int Code = 0;
    uint32_t Address = 0;
};

std::string DottedText(uint32_t networkAddress) {
    in_addr address{};
    address.s_addr = networkAddress;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

} // namespace

void SetLookupForTests(TMvLookup lookup) {
    std::lock_guard lock(LookupLock);
    CurrentLookup = std::move(lookup);
}

TMvResolveStatus ResolveHost(const std::string& host, int timeoutMs, const std::atomic<bool>& cancel,
                             std::string& address, std::string& errorText) {
    in_addr literal{};
    if (inet_pton(AF_INET, host.c_str(), &literal) == 1) {
        address = host;
        return TMvResolveStatus::Resolved;
    }
    auto state = std::make_shared<TLookupState>();
    // Detached on purpose: getaddrinfo cannot be interrupted, and a stop must not wait for it.
    // The thread touches nothing but its own copy of the name and the shared state.
    std::thread([state, host, lookup = Lookup()] {
        uint32_t found = 0;
        int code = lookup(host, found);
        std::lock_guard lock(state->Lock);
        state->Code = code;
        state->Address = found;
        state->Finished = true;
        state->Done.notify_all();
    }).detach();

    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    std::unique_lock lock(state->Lock);
    while (!state->Finished) {
        if (cancel.load()) {
            errorText = "name resolution cancelled";
            return TMvResolveStatus::Cancelled;
        }
        auto now = std::chrono::steady_clock::now();
        if (timeoutMs >= 0 && now >= deadline) {
            errorText = "name resolution timed out";
            return TMvResolveStatus::TimedOut;
        }
        auto step = timeoutMs < 0 ? StopCheck
                                  : std::min<std::chrono::steady_clock::duration>(StopCheck, deadline - now);
        state->Done.wait_for(lock, step);
    }
    if (state->Code != 0) {
        errorText = gai_strerror(state->Code);
        return TMvResolveStatus::Failed;
    }
    address = DottedText(state->Address);
    return TMvResolveStatus::Resolved;
}

} // namespace mv
