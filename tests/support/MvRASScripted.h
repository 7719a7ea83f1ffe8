// A remote access service that plays what a test scripts: a phone book, connections made by
// someone else, and for every dialling the states to report (from a thread of its own, as a real
// service does) or the error to refuse it with. It records what it was asked to do. Linked into
// the tests only (mv_ras_scripted); the program dials through pppd.
#pragma once

#include "scheduler/MvRASAPI.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mv {

struct TMvRasScriptStep {
    int State = RasStateOpenPort;
    int Error = 0;
    // Waited before the state is reported; a hang-up cuts the wait short.
    std::chrono::milliseconds Delay{0};
};

// One dialling: the states in order, or a refusal to start. After the last step the connection
// keeps the last state (a dialling whose script stops short of 8192 or 8193 hangs until hung up).
struct TMvRasScriptedDial {
    std::vector<TMvRasScriptStep> Steps;
    int StartError = 0;
};

class TMvRasScripted final : public IMvRasApi {
public:
    using TClock = std::chrono::steady_clock;

    explicit TMvRasScripted(bool available = true) : FAvailable(available) {}
    ~TMvRasScripted() override;
    TMvRasScripted(const TMvRasScripted&) = delete;
    TMvRasScripted& operator=(const TMvRasScripted&) = delete;

    // The phone book. SetEntry adds an entry at the end or replaces one of the same name in place.
    void SetEntry(const std::string& name, const std::string& localNumber,
                  std::vector<std::string> alternates = {});
    void RemoveEntry(const std::string& name);
    void SetSavedCredentials(const std::string& name, const std::string& userName,
                             const std::string& password, const std::string& domain);

    // Failures on demand; 0 clears them.
    void FailEnumEntries(int code);
    void FailEntryProperties(const std::string& name, int code);
    void FailDialParams(int code);
    void FailEnumConnections(int code);
    void SetErrorText(int code, const std::string& text);

    // Connections that someone else made.
    void AddForeignConnection(const std::string& entryName);
    void RemoveForeignConnection(const std::string& entryName);

    // The next dialling plays the first queued script; with none queued, the default one.
    void QueueDial(TMvRasScriptedDial dial);
    void SetDefaultDial(TMvRasScriptedDial dial);

    // What happened.
    std::vector<TMvRasDialParams> DialRequests() const;
    std::vector<TClock::time_point> DialTimes() const;
    int HangUpCount() const;
    // Connections dialled here that were not hung up yet.
    size_t OpenHandles() const;

    bool Available() const override { return FAvailable; }
    int EnumEntries(std::vector<std::string>& names) override;
    int GetEntryProperties(const std::string& entryName, TMvRasEntryProperties& properties) override;
    int GetEntryDialParams(const std::string& entryName, TMvRasDialParams& params) override;
    int EnumConnections(std::string& entryName) override;
    int Dial(const TMvRasDialParams& params, TMvRasNotify notify, TMvRasHandle& handle) override;
    int HangUp(TMvRasHandle handle) override;
    int GetConnectStatus(TMvRasHandle handle, int& state, int& error) override;
    std::string GetErrorString(int code) override;

private:
    struct TEntry {
        std::string Name;
        TMvRasEntryProperties Properties;
        TMvRasDialParams Saved;
        int PropertiesError = 0;
    };
    struct TConnection {
        std::string EntryName;
        int State = -1;
        int Error = 0;
        bool Cancelled = false;
        std::thread Player;
    };

    void Play(TConnection& connection, std::vector<TMvRasScriptStep> steps, TMvRasNotify notify);
    TEntry* FindEntry(const std::string& name);

    const bool FAvailable;
    mutable std::mutex FLock;
    std::condition_variable FCancelled;
    std::vector<TEntry> FEntries;
    std::vector<std::string> FForeign;
    std::map<int, std::string> FErrorTexts;
    int FEnumEntriesError = 0, FDialParamsError = 0, FEnumConnectionsError = 0;
    std::deque<TMvRasScriptedDial> FQueued;
    TMvRasScriptedDial FDefault{{{RasStateOpenPort}, {RasStateConnected}}, 0};
    std::map<TMvRasHandle, std::unique_ptr<TConnection>> FConnections;
    std::vector<std::unique_ptr<TConnection>> FRetired;
    TMvRasHandle FNextHandle = 1;
    std::vector<TMvRasDialParams> FDialRequests;
    std::vector<TClock::time_point> FDialTimes;
    int FHangUps = 0;
};

} // namespace mv
