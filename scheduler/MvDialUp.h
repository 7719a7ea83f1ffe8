// The dial-up manager: makes sure an Internet connection over the remote access service is up for
// the send and receive tasks, dialling a phone-book entry with the program's own settings (numbers
// tried in turn, tone or pulse, outside-line prefix, attempts and pauses), counts the client jobs
// that use the connection and hangs up after the last of them when it dialled the connection
// itself. A connection that someone else made is used but never hung up.
//
// No thread of its own: Connect and Dial run in a task thread, JobStarted and JobEnded in client
// job threads, Stop in the main or the shutdown thread. Connect holds the lock for its whole run so
// two tasks never dial at once; Stop takes no lock, so it can abort a dialling that holds it.
//
// A stop holds for all work asked for before it: Connect and Dial take the stop count their caller
// saw when its work began (StopCount), and once a Stop has come since, they dial nothing more and
// every wait ends. A request that begins after the Stop starts afresh.
//
// Entries belong to the thread that loads the manager; LoadFromStream and RefreshEntries change
// them under the entries lock, and a dialling takes a copy of its entry under that lock when it
// begins, so a load during a dialling changes the next one only.
#pragma once

#include "base/MvClasses.h"
#include "net/client/MvDialUpHooks.h"
#include "scheduler/MvRASAPI.h"
#include "scheduler/MvSchedulerSettings.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace mv {

class TMvDialUpEntry : public TMvCollectionItem, public TMvDialUpEntrySettings {
public:
    void Describe(TMvFiler& filer) override;
};

class TMvDialUp : public TMvComponent, public TMvDialUpSettings, public IMvDialUpJobs {
public:
    using TClock = std::function<std::chrono::steady_clock::time_point()>;

    // Without a backend the pppd one is used, with its default paths.
    explicit TMvDialUp(std::unique_ptr<IMvRasApi> ras = nullptr);
    ~TMvDialUp() override;
    TMvDialUp(const TMvDialUp&) = delete;
    TMvDialUp& operator=(const TMvDialUp&) = delete;

    // Whether the service exists; fixed when the manager is made.
    bool Available() const { return FAvailable; }

    // Brings Entries in line with the phone book: new entries added with the defaults and their
    // numbers, removed ones dropped, numbers the user arranged kept.
    void RefreshEntries();
    // Makes sure a connection is up for a task: an existing one when the settings allow it, else
    // a dialling of entryName when useEntry is set.
    bool Connect(bool useEntry, const std::string& entryName, bool anyConnection);
    // The same for work that began when StopCount was stopsSeen.
    bool Connect(bool useEntry, const std::string& entryName, bool anyConnection, uint64_t stopsSeen);
    // How many times Stop was called; taken when work begins that may dial later.
    uint64_t StopCount() const { return FStops.load(); }
    // A client job starts: counted in when a connection is up (the answer).
    bool TryJobStarted();
    void JobStarted() override;
    // A client job ended: the last one over a connection dialled here hangs it up.
    void JobEnded() override;
    // The entry name of the active connection, or empty.
    std::string ActiveConnectionName();
    bool Dial(const std::string& entryName);
    bool Dial(const std::string& entryName, uint64_t stopsSeen);
    // Hangs up the connection dialled here; false when there is none.
    bool HangUp();
    // Aborts a dialling in progress and every dialling asked for before now, and hangs up.
    void Stop() override;
    // Logs a failed service call with the service's text and gives the code back.
    int RasCheck(int code);

    void Describe(TMvFiler& filer) override;
    void LoadFromStream(TMvStream& stream) override;

    // The clock that times the pauses between attempts and the limits of a dialling and a hang-up;
    // set it before any dialling. Tests move time on by hand.
    void SetClock(TClock clock);

    TMvCollection<TMvDialUpEntry> Entries;
    int JobCount() const { return FJobCount.load(); }

private:
    // A copy of the entry, or none.
    std::shared_ptr<const TMvDialUpEntry> FindEntry(const std::string& entryName) const;
    bool ReadCredentials(const TMvDialUpEntry& entry, TMvRasDialParams& params);
    // One attempt: true when the connection came up.
    bool DialAttempt(const TMvRasDialParams& params, uint64_t stopsSeen);
    // Waits for the end of the current dialling: connected, disconnected, aborted or too long.
    bool WaitForConnected(uint64_t stopsSeen);
    // The pause between attempts; true when a stop ended it.
    bool PauseAborted(int32_t seconds, uint64_t stopsSeen);
    bool StoppedSince(uint64_t stopsSeen) const { return FStops.load() != stopsSeen; }
    void OnState(uint64_t attempt, int state, int error);
    void WakeWaiters();

    mutable std::mutex FEntriesLock;
    std::unique_ptr<IMvRasApi> FRas;
    const bool FAvailable;
    TClock FClock;
    std::mutex FLock; // JobCount and the whole of Connect
    std::atomic<int> FJobCount{0};
    std::atomic<TMvRasHandle> FConnectionHandle{0};
    std::atomic<int> FLastState{-1};
    std::atomic<uint64_t> FStops{0};
    // Each attempt has a number so that a late report of an earlier one cannot end a later wait.
    std::atomic<uint64_t> FAttempt{0};
    std::mutex FNameLock;
    std::string FDialledName; // entry of the connection dialled here
    std::mutex FWakeLock;
    std::condition_variable FWake;
};

// The program's dial-up manager; none until the application makes one.
extern TMvDialUp* DialUp;

} // namespace mv
