/*
 * Serves the phone book, the scripted failures and the dial scripts under the single mutex FLock,
 * and plays each accepted dialling on a thread of its own. Dial records the request, takes the
 * next queued script or a copy of the default, and stores a TConnection in FConnections under a
 * new handle. The player thread waits out each step's delay on FCancelled and reports through the
 * caller's notify with the lock released. HangUp marks the connection cancelled, wakes the players
 * and joins the one it ends, or, when called from that player's own report, leaves it in FRetired
 * for the destructor to join.
 */
#include "MvRASScripted.h"

#include <algorithm>

namespace mv {

// Handles are copied under the lock and hung up after it is released, because HangUp takes FLock
// itself and joins players that need FLock to finish their wait; each of these hang-ups also
// counts in FHangUps.
TMvRasScripted::~TMvRasScripted() {
    std::vector<TMvRasHandle> handles;
    {
        std::lock_guard lock(FLock);
        for (const auto& [handle, connection] : FConnections)
            handles.push_back(handle);
    }
    for (TMvRasHandle handle : handles)
        HangUp(handle);
    for (auto& retired : FRetired)
        if (retired->Player.joinable())
            retired->Player.join();
}

// Linear, case-sensitive search by name; the caller must hold FLock. The pointer is into FEntries
// and goes stale after any emplace_back or erase there.
TMvRasScripted::TEntry* TMvRasScripted::FindEntry(const std::string& name) {
    auto found =
        std::find_if(FEntries.begin(), FEntries.end(), [&](const TEntry& e) { return e.Name == name; });
    return found == FEntries.end() ? nullptr : &*found;
}

// An existing entry keeps its place, its saved credentials and any scripted properties error; only
// the two numbers are replaced.
void TMvRasScripted::SetEntry(const std::string& name, const std::string& localNumber,
                              std::vector<std::string> alternates) {
    std::lock_guard lock(FLock);
    TEntry* entry = FindEntry(name);
    if (entry == nullptr) {
        entry = &FEntries.emplace_back();
        entry->Name = name;
    }
    entry->Properties.LocalPhoneNumber = localNumber;
    entry->Properties.AlternateNumbers = std::move(alternates);
}

void TMvRasScripted::RemoveEntry(const std::string& name) {
    std::lock_guard lock(FLock);
    std::erase_if(FEntries, [&](const TEntry& e) { return e.Name == name; });
}

// Does nothing for a name not in the phone book, so SetEntry must come first; FailEntryProperties
// behaves the same way.
void TMvRasScripted::SetSavedCredentials(const std::string& name, const std::string& userName,
                                         const std::string& password, const std::string& domain) {
    std::lock_guard lock(FLock);
    if (TEntry* entry = FindEntry(name)) {
        entry->Saved.UserName = userName;
        entry->Saved.Password = password;
        entry->Saved.Domain = domain;
    }
}

void TMvRasScripted::FailEnumEntries(int code) {
    std::lock_guard lock(FLock);
    FEnumEntriesError = code;
}

void TMvRasScripted::FailEntryProperties(const std::string& name, int code) {
    std::lock_guard lock(FLock);
    if (TEntry* entry = FindEntry(name))
        entry->PropertiesError = code;
}

void TMvRasScripted::FailDialParams(int code) {
    std::lock_guard lock(FLock);
    FDialParamsError = code;
}

void TMvRasScripted::FailEnumConnections(int code) {
    std::lock_guard lock(FLock);
    FEnumConnectionsError = code;
}

void TMvRasScripted::SetErrorText(int code, const std::string& text) {
    std::lock_guard lock(FLock);
    FErrorTexts[code] = text;
}

// Duplicates are kept and RemoveForeignConnection erases every copy, so adding one name twice
// makes EnumConnections report too many connections.
void TMvRasScripted::AddForeignConnection(const std::string& entryName) {
    std::lock_guard lock(FLock);
    FForeign.push_back(entryName);
}

void TMvRasScripted::RemoveForeignConnection(const std::string& entryName) {
    std::lock_guard lock(FLock);
    std::erase(FForeign, entryName);
}

void TMvRasScripted::QueueDial(TMvRasScriptedDial dial) {
    std::lock_guard lock(FLock);
    FQueued.push_back(std::move(dial));
}

void TMvRasScripted::SetDefaultDial(TMvRasScriptedDial dial) {
    std::lock_guard lock(FLock);
    FDefault = std::move(dial);
}

// Every Dial is recorded here, including one refused as unavailable or by its StartError.
std::vector<TMvRasDialParams> TMvRasScripted::DialRequests() const {
    std::lock_guard lock(FLock);
    return FDialRequests;
}

std::vector<TMvRasScripted::TClock::time_point> TMvRasScripted::DialTimes() const {
    std::lock_guard lock(FLock);
    return FDialTimes;
}

int TMvRasScripted::HangUpCount() const {
    std::lock_guard lock(FLock);
    return FHangUps;
}

size_t TMvRasScripted::OpenHandles() const {
    std::lock_guard lock(FLock);
    return FConnections.size();
}

// names is cleared even on failure; unavailability is checked before the scripted error, and names
// come in the order the entries were first set.
int TMvRasScripted::EnumEntries(std::vector<std::string>& names) {
    std::lock_guard lock(FLock);
    names.clear();
    if (!FAvailable)
        return RasErrorUnavailable;
    if (FEnumEntriesError != 0)
        return FEnumEntriesError;
    for (const TEntry& entry : FEntries)
        names.push_back(entry.Name);
    return RasSuccess;
}

int TMvRasScripted::GetEntryProperties(const std::string& entryName, TMvRasEntryProperties& properties) {
    std::lock_guard lock(FLock);
    const TEntry* entry = FindEntry(entryName);
    if (entry == nullptr)
        return RasErrorEntryNotFound;
    if (entry->PropertiesError != 0)
        return entry->PropertiesError;
    properties = entry->Properties;
    return RasSuccess;
}

// The scripted error is checked before the lookup, so it is returned even for an unknown name.
// Only the three credential fields of params are written.
int TMvRasScripted::GetEntryDialParams(const std::string& entryName, TMvRasDialParams& params) {
    std::lock_guard lock(FLock);
    if (FDialParamsError != 0)
        return FDialParamsError;
    const TEntry* entry = FindEntry(entryName);
    if (entry == nullptr)
        return RasErrorEntryNotFound;
    params.UserName = entry->Saved.UserName;
    params.Password = entry->Saved.Password;
    params.Domain = entry->Saved.Domain;
    return RasSuccess;
}

// Counts foreign connections plus dialled ones whose current state is connected; a step with an
// error has already stored Disconnected, so a failed dialling is not counted. Example: one foreign
// entry and one connected dialling give RasErrorTooManyConnections, with entryName left empty.
int TMvRasScripted::EnumConnections(std::string& entryName) {
    std::lock_guard lock(FLock);
    entryName.clear();
    if (FEnumConnectionsError != 0)
        return FEnumConnectionsError;
    std::vector<std::string> active = FForeign;
    for (const auto& [handle, connection] : FConnections)
        if (connection->State == RasStateConnected)
            active.push_back(connection->EntryName);
    if (active.size() > 1)
        return RasErrorTooManyConnections;
    if (!active.empty())
        entryName = active.front();
    return RasSuccess;
}

// The script is taken from the queue and the request recorded before any refusal, so a refused
// dialling still uses up its queued script and leaves handle at 0. Accepted handles count up from
// 1 and are never reused. The player holds a reference to the TConnection, which stays alive
// because HangUp joins the player before dropping it or moves it to FRetired.
int TMvRasScripted::Dial(const TMvRasDialParams& params, TMvRasNotify notify, TMvRasHandle& handle) {
    std::lock_guard lock(FLock);
    handle = 0;
    FDialRequests.push_back(params);
    FDialTimes.push_back(TClock::now());
    TMvRasScriptedDial script = FDefault;
    if (!FQueued.empty()) {
        script = std::move(FQueued.front());
        FQueued.pop_front();
    }
    if (!FAvailable)
        return RasErrorUnavailable;
    if (script.StartError != 0)
        return script.StartError;
    auto connection = std::make_unique<TConnection>();
    connection->EntryName = params.EntryName;
    TConnection& playing = *connection;
    handle = FNextHandle++;
    FConnections.emplace(handle, std::move(connection));
    playing.Player =
        std::thread([this, &playing, steps = std::move(script.Steps), notify = std::move(notify)]() mutable {
            Play(playing, std::move(steps), std::move(notify));
        });
    return RasSuccess;
}

// Each step holds FLock only for the wait and the state change; wait_for releases it while waiting
// and returns true once a hang-up has set Cancelled, so a cancelled step reports nothing. On an
// error the stored state becomes Disconnected, while notify still gets the step's own state
// together with the error.
void TMvRasScripted::Play(TConnection& connection, std::vector<TMvRasScriptStep> steps, TMvRasNotify notify) {
    for (const TMvRasScriptStep& step : steps) {
        std::unique_lock lock(FLock);
        if (FCancelled.wait_for(lock, step.Delay, [&] { return connection.Cancelled; }))
            return;
        connection.State = step.Error != 0 ? RasStateDisconnected : step.State;
        connection.Error = step.Error;
        lock.unlock();
        // Reported without the lock: the receiver may call back into the service.
        if (notify)
            notify(step.State, step.Error);
    }
}

// Cancelled is set under the lock before notify_all, so a waiting player sees it through its wait
// predicate. Erasing the handle first makes GetConnectStatus and a second HangUp return
// RasErrorInvalidHandle.
int TMvRasScripted::HangUp(TMvRasHandle handle) {
    std::unique_ptr<TConnection> taken;
    {
        std::lock_guard lock(FLock);
        auto found = FConnections.find(handle);
        if (found == FConnections.end())
            return RasErrorInvalidHandle;
        ++FHangUps;
        found->second->Cancelled = true;
        taken = std::move(found->second);
        FConnections.erase(found);
    }
    FCancelled.notify_all();
    // Joined so that no state of this handle is reported after the hang-up.
    if (taken->Player.get_id() != std::this_thread::get_id()) {
        if (taken->Player.joinable())
            taken->Player.join();
    } else {
        // Hung up from its own report: the player is still running, so it is joined at the end.
        std::lock_guard lock(FLock);
        FRetired.push_back(std::move(taken));
    }
    return RasSuccess;
}

int TMvRasScripted::GetConnectStatus(TMvRasHandle handle, int& state, int& error) {
    std::lock_guard lock(FLock);
    auto found = FConnections.find(handle);
    if (found == FConnections.end())
        return RasErrorInvalidHandle;
    state = found->second->State;
    error = found->second->Error;
    return RasSuccess;
}

std::string TMvRasScripted::GetErrorString(int code) {
    std::lock_guard lock(FLock);
    auto found = FErrorTexts.find(code);
    return found != FErrorTexts.end() ? found->second : RasErrorText(code);
}

} // namespace mv
