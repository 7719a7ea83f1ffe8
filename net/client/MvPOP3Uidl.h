// What the collector remembers of one external mailbox: the unique ids (UIDL) of the messages it
// has committed to the inbound spool, with the date each was fetched, so that no message is
// fetched twice and a message left on the server can be deleted after some days.
//
// A message is fetched in four steps, each on disk before the next: it is staged in the inbound
// folder under names the spools' clean-up leaves alone; its id is recorded as pending for that
// staged name; the staged message is renamed to its final name (the commit); the id is recorded as
// known. After a crash at any moment SettleStaged tells which side of the commit a message was on:
// a pending id whose staged message is still there was not committed (it is committed now), one
// whose staged message is gone was. So a message is either committed and known, or neither.
//
// An id the server stops listing is forgotten only after it has been missing for some days and
// some listings, as a provider may list a partial mailbox once: forgetting a message still on the
// server would fetch it again.
//
// The file is text, one id a line, in the program folder; it is replaced whole and durably.
// Threads: a store belongs to one job; TMvUidlFileLock keeps two jobs off the same file.
#pragma once

#include "store/MvMailStorage.h"

#include <cstdint>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace mv {

// The file of one external account, named from its host and user, not its port: moving an account
// from 110 to 995 keeps what it fetched. Characters other than Latin letters, digits, ".", "-" and
// "_" become "_"; a hash of the exact values keeps different accounts apart.
std::string UidlFileName(const std::string& host, const std::string& userName);
// The temporary names under which this account stages messages in the inbound folder.
TMvTempSuffixes StagedSuffixes(const std::string& host, const std::string& userName);

enum class TMvUidState {
    Known,    // committed
    Pending,  // staged; committed or not as SettleStaged finds
    TooLarge, // over the account's size limit, left on the server (logged once)
};

struct TMvUidEntry {
    TMvUidState State = TMvUidState::Known;
    time_t FirstSeen = 0;   // when the message was fetched (or found too large)
    std::string StagedName; // the base name of a pending message
    // Listings in a row that lacked the id, counted only as far as forgetting needs, and the
    // moment of the first of them; 0 while the server lists it.
    int32_t MissingListings = 0;
    time_t MissingSince = 0;
};

class TMvUidlStore {
public:
    explicit TMvUidlStore(std::string path);

    // Reads the file; a missing file is an empty store. False with a reason for a file that
    // cannot be read or holds a line that is not an entry.
    bool Load(std::string& errorText);
    // Writes the file durably when something changed since the last load or save.
    bool Save(int& error);

    const TMvUidEntry* Find(const std::string& uid) const;
    void MarkPending(const std::string& uid, const std::string& stagedName, time_t now);
    void MarkKnown(const std::string& uid);
    void MarkTooLarge(const std::string& uid, time_t now);
    void Forget(const std::string& uid);
    // Counts a listing against the ids it lacks and forgets those missing from at least
    // 3 listings over at least 7 days (the server no longer has the message); a listed id starts
    // afresh. Pending ids are kept, as only SettleStaged may decide them. Gives how many went.
    size_t Prune(const std::set<std::string>& listed, time_t now);
    // Takes the entries of older whose ids this store lacks: an id it has is newer here.
    size_t Adopt(const TMvUidlStore& older);
    // Sets a message's fetch date (tests, and a person editing the file does the same).
    void SetFirstSeen(const std::string& uid, time_t when);

    const std::map<std::string, TMvUidEntry>& Entries() const { return FEntries; }
    const std::string& Path() const { return FPath; }

private:
    std::string FPath;
    std::map<std::string, TMvUidEntry> FEntries;
    bool FChanged = false;
};

// What SettleStaged did, for the log.
struct TMvSettleResult {
    std::vector<std::string> Committed;      // staged messages committed now
    std::vector<std::string> FoundCommitted; // pending ids whose commit had happened
    std::vector<std::string> RemovedOrphans; // staged files no record named
};

// Decides the pending ids of store against the staged files in folder, and removes this
// account's staged files that no pending id names (a crash before the id was recorded). Changes
// only the store in memory; the caller saves it. Throws EMvException when a staged message cannot
// be committed (the id stays pending, to be tried again).
TMvSettleResult SettleStaged(TMvUidlStore& store, const std::string& folder, const TMvTempSuffixes& suffixes);

// What MigrateOldFiles did, for the log.
struct TMvMigrateResult {
    std::vector<std::string> TakenOver;      // files of the old key, merged into the store and removed
    std::vector<std::string> RemovedOrphans; // staged files of the old key no pending id named
};

// Takes over the files that earlier versions kept for this account under a key with the port
// (uidl-<host>-<port>-<user>-<hash>.txt, the staged names likewise): merges their ids into store,
// which is loaded and whose path is the new file, and gives the staged pairs of its pending ids the
// new names. Safe to repeat after a crash at any step, and the old file goes last, so a pending
// message is never taken for committed: the caller runs it at every job start, before
// SettleStaged, holding the new file's lock, which every job of this host and user takes whatever
// its port. Saves store when it took something over. Throws EMvException when a file cannot be
// read, moved or removed (the old file then stays, for the next job).
TMvMigrateResult MigrateOldFiles(TMvUidlStore& store, const std::string& inboundFolder,
                                 const std::string& host, const std::string& userName);

// Keeps a second job of the same account off the file while the first one works with it.
class TMvUidlFileLock {
public:
    explicit TMvUidlFileLock(std::string path); // throws EMvException when the file is in use
    ~TMvUidlFileLock();
    TMvUidlFileLock(const TMvUidlFileLock&) = delete;
    TMvUidlFileLock& operator=(const TMvUidlFileLock&) = delete;

private:
    std::string FPath;
};

// An id as the file keeps it: bytes outside "!" to "~", and "%", as "%XX"; and back.
std::string EscapeUid(const std::string& uid);
std::string UnescapeUid(const std::string& text);

} // namespace mv
