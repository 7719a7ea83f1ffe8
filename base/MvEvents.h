// What the engine reports to whoever watches it (a management window, a test): sessions, servers
// and log lines, each as a value that outlives the thread or object it came from.
//
// Contract for observers: they are called on worker threads (session threads, job threads, the
// thread that starts or stops a component, any thread that logs), one call at a time per observer.
// An observer must not block, must not log and must not call back into the component that reports
// (no Stop, no Subscribe or unsubscribe from inside the call): it copies the value and returns.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace mv {

enum class TMvSessionChange : uint8_t { Connected, Identified, Disconnected };
enum class TMvSessionSide : uint8_t { Server, Client };

// One step in the life of a connection, a server's session or a client job's.
struct TMvSessionEvent {
    TMvSessionChange Change = TMvSessionChange::Connected;
    TMvSessionSide Side = TMvSessionSide::Server;
    std::string SessionId;
    std::string Protocol;
    std::string RemoteAddress;
    std::string UserName;
    // Identified: what the client told about itself (HELO name, login). A relay job's events: the
    // name the job greets the relay with.
    std::string Text;
};

enum class TMvServerChange : uint8_t { Started, Stopped };

struct TMvServerEvent {
    TMvServerChange Change = TMvServerChange::Started;
    std::string Protocol;
    int32_t Port = 0;
    // Started: whether it listens; false when the port could not be opened.
    bool Listening = false;
};

// Ends its subscription when destroyed or reset; once that returns, the observer is not running
// and is never called again.
class TMvSubscription {
public:
    TMvSubscription() = default;
    explicit TMvSubscription(std::function<void()> unsubscribe) : FUnsubscribe(std::move(unsubscribe)) {}
    TMvSubscription(TMvSubscription&& other) noexcept : FUnsubscribe(std::exchange(other.FUnsubscribe, {})) {}
    TMvSubscription& operator=(TMvSubscription&& other) noexcept {
        if (this != &other) {
            Reset();
            FUnsubscribe = std::exchange(other.FUnsubscribe, {});
        }
        return *this;
    }
    TMvSubscription(const TMvSubscription&) = delete;
    TMvSubscription& operator=(const TMvSubscription&) = delete;
    ~TMvSubscription() { Reset(); }

    void Reset() {
        if (auto unsubscribe = std::exchange(FUnsubscribe, {}))
            unsubscribe();
    }
    explicit operator bool() const { return static_cast<bool>(FUnsubscribe); }

private:
    std::function<void()> FUnsubscribe;
};

// A list of observers of one kind of event. Subscribing and unsubscribing are safe from any thread
// while events are reported. A subscription may outlive its list (it then ends nothing).
template <class TEvent>
class TMvObservers {
public:
    using TObserver = std::function<void(const TEvent&)>;

    [[nodiscard]] TMvSubscription Subscribe(TObserver observer) {
        auto entry = std::make_shared<TEntry>();
        entry->Observer = std::move(observer);
        {
            std::lock_guard lock(FShared->Lock);
            FShared->Entries.push_back(entry);
        }
        return TMvSubscription(
            [shared = std::weak_ptr<TShared>(FShared), weak = std::weak_ptr<TEntry>(entry)] {
                if (auto list = shared.lock())
                    Remove(*list, weak);
            });
    }

    void Notify(const TEvent& event) const {
        std::vector<std::shared_ptr<TEntry>> snapshot;
        {
            std::lock_guard lock(FShared->Lock);
            if (FShared->Entries.empty())
                return;
            snapshot.assign(FShared->Entries.begin(), FShared->Entries.end());
        }
        for (const auto& entry : snapshot) {
            // Held during the call: an unsubscribe waits for it, and calls to one observer never overlap.
            std::lock_guard call(entry->CallLock);
            if (entry->Active)
                entry->Observer(event);
        }
    }

    bool Empty() const {
        std::lock_guard lock(FShared->Lock);
        return FShared->Entries.empty();
    }

private:
    struct TEntry {
        std::mutex CallLock;
        bool Active = true; // guarded by CallLock
        TObserver Observer;
    };

    struct TShared {
        std::mutex Lock;
        std::list<std::shared_ptr<TEntry>> Entries;
    };

    static void Remove(TShared& list, const std::weak_ptr<TEntry>& weak) {
        auto entry = weak.lock();
        if (!entry)
            return;
        {
            std::lock_guard lock(list.Lock);
            list.Entries.remove(entry);
        }
        std::lock_guard call(entry->CallLock);
        entry->Active = false;
        entry->Observer = nullptr;
    }

    std::shared_ptr<TShared> FShared = std::make_shared<TShared>();
};

} // namespace mv
