/*
 * Keeps, per external account, a text file of the unique ids already fetched, with their state,
 * and settles what a crash left behind. Load parses the file, and the Mark, Forget, Prune and
 * Adopt calls change entries in memory and set FChanged. Save then rewrites the file only when
 * something changed. SettleStaged commits or discards staged inbound files of pending ids, and
 * MigrateOldFiles folds in the files of the older port-based key. TMvUidlFileLock lets one job at
 * a time in this process hold a given file.
 */
#include "net/client/MvPOP3Uidl.h"

#include "base/MvException.h"
#include "base/MvFolders.h"
#include "base/MvText.h"
#include "platform/MvFiles.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <unistd.h>

namespace mv {

namespace {

constexpr unsigned UidlFileMode = 0600;
constexpr size_t MaxNamePart = 64;
constexpr const char* PendingWord = "pending";
constexpr const char* TooLargeWord = "too-large";
constexpr const char* MissingWord = "missing";
// A provider that once lists a partial mailbox must not make a message fetched again.
constexpr int32_t ForgetAfterListings = 3;
constexpr time_t ForgetAfterSeconds = 7 * 24 * 60 * 60;
constexpr const char* FileHeader =
    "# Messages fetched from this external mailbox: unique id, date fetched (UTC), state.\n"
    "# The date may be edited; a message left on the server is deleted there that many days after it.\n";

// 64-bit FNV-1a over the bytes; used only to make names and suffixes differ between accounts, not
// to check content.
uint64_t Fnv1a(const std::string& text) {
    uint64_t hash = 1469598103934665603ULL;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ULL;
    }
    return hash;
}

// The key earlier versions named an account's files with.
std::string PortAccountKey(const std::string& host, int32_t port, const std::string& userName) {
    return LowerAscii(host) + '\n' + std::to_string(port) + '\n' + userName;
}

// The tag starts with a capital letter, which a lower-cased host never does: the key can never
// equal an old one.
std::string AccountKey(const std::string& host, const std::string& userName) {
    return "V2\n" + LowerAscii(host) + '\n' + userName;
}

// Zero-pads to 16 digits and keeps the last digits: with 8 only the low 32 bits appear.
std::string HexOf(uint64_t value, int digits) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return std::string(text + 16 - digits);
}

// Only characters that are safe in a file name, none of them a path separator.
std::string SafeNamePart(const std::string& text) {
    std::string safe;
    for (char c : text.substr(0, MaxNamePart)) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                     c == '-' || c == '_';
        safe += plain ? c : '_';
    }
    return safe;
}

std::string FormatUtc(time_t moment) {
    std::tm parts{};
    gmtime_r(&moment, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// Accepts only "YYYY-MM-DDTHH:MM:SSZ" exactly: %n must reach the end of the text, so trailing
// characters or another zone letter fail. timegm reads the fields as UTC.
bool ParseUtc(const std::string& text, time_t& moment) {
    std::tm parts{};
    char zone = 0;
    int consumed = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%n", &parts.tm_year, &parts.tm_mon,
                    &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &zone, &consumed) != 7 ||
        zone != 'Z' || static_cast<size_t>(consumed) != text.size())
        return false;
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    moment = timegm(&parts);
    return moment != static_cast<time_t>(-1);
}

// Splits on runs of spaces and tabs; the appended space flushes the last word, and empty words
// never appear.
std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    for (char c : line + ' ') {
        if (c == ' ' || c == '\t') {
            if (!word.empty())
                words.push_back(std::move(word));
            word.clear();
        } else {
            word += c;
        }
    }
    return words;
}

// The whole text must be a number above zero; "0", "-1" or "3x" fail.
bool ParseCount(const std::string& text, int32_t& count) {
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
    return error == std::errc() && end == text.data() + text.size() && count > 0;
}

// Takes the trailing "missing COUNT SINCE" off words into entry; true when there is none or it is
// well formed.
bool TakeMissing(std::vector<std::string>& words, TMvUidEntry& entry) {
    // Needs at least five words ("uid date missing N since"). Without "missing" third from the end
    // the line is left as it is and counts as well formed.
    if (words.size() < 5 || words[words.size() - 3] != MissingWord)
        return true;
    if (!ParseCount(words[words.size() - 2], entry.MissingListings) ||
        !ParseUtc(words.back(), entry.MissingSince))
        return false;
    words.resize(words.size() - 3);
    return true;
}

// True when the entry changed.
bool ClearMissing(TMvUidEntry& entry) {
    if (entry.MissingListings == 0)
        return false;
    entry.MissingListings = 0;
    entry.MissingSince = 0;
    return true;
}

// Past the count that matters it stops, or it would rewrite the file at every listing. True when
// the entry changed.
bool CountMissing(TMvUidEntry& entry, time_t now) {
    if (entry.MissingListings >= ForgetAfterListings)
        return false;
    if (entry.MissingListings++ == 0)
        entry.MissingSince = now;
    return true;
}

bool DueToForget(const TMvUidEntry& entry, time_t now) {
    return entry.MissingListings >= ForgetAfterListings && now - entry.MissingSince >= ForgetAfterSeconds;
}

bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Built as "uidl-" + host + "-" + middle + user + "-" + 8 hex digits + ".txt"; the middle is empty
// for the current key and "port-" for the old one.
std::string FileNameOfKey(const std::string& host, const std::string& userName, const std::string& middle,
                          const std::string& key) {
    return "uidl-" + SafeNamePart(LowerAscii(host)) + "-" + middle + SafeNamePart(userName) + "-" +
           HexOf(Fnv1a(key), 8) + ".txt";
}

// Both staged suffixes carry the 16-hex tag of the key, so accounts sharing the inbound folder
// never take each other's staged files.
TMvTempSuffixes SuffixesOfKey(const std::string& key) {
    const std::string tag = "." + HexOf(Fnv1a(key), 16);
    return {tag + ".~pm", tag + ".~pi"};
}

std::string PortFileName(const std::string& host, int32_t port, const std::string& userName) {
    return FileNameOfKey(host, userName, std::to_string(port) + "-", PortAccountKey(host, port, userName));
}

// Process-wide paths held by TMvUidlFileLock, guarded by FilesInUseLock.
std::mutex FilesInUseLock;
std::set<std::string> FilesInUse;

} // namespace

std::string UidlFileName(const std::string& host, const std::string& userName) {
    return FileNameOfKey(host, userName, "", AccountKey(host, userName));
}

TMvTempSuffixes StagedSuffixes(const std::string& host, const std::string& userName) {
    return SuffixesOfKey(AccountKey(host, userName));
}

// Bytes up to space, DEL and above, and "%" itself become "%XX" in upper-case hex, so "a b%" is
// written as "a%20b%25". An id thus stays one word for Words.
std::string EscapeUid(const std::string& uid) {
    std::string text;
    for (unsigned char c : uid) {
        if (c > ' ' && c < 0x7F && c != '%') {
            text += static_cast<char>(c);
        } else {
            char code[4];
            std::snprintf(code, sizeof code, "%%%02X", c);
            text += code;
        }
    }
    return text;
}

// Only a well-formed "%XX" is decoded; a "%" without two hex digits after it is kept as it is.
std::string UnescapeUid(const std::string& text) {
    std::string uid;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && IsHexDigit(text[i + 1]) && IsHexDigit(text[i + 2])) {
            uid += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            uid += text[i];
        }
    }
    return uid;
}

// ---- the store ----

TMvUidlStore::TMvUidlStore(std::string path) : FPath(std::move(path)) {}

bool TMvUidlStore::Load(std::string& errorText) {
    FEntries.clear();
    FChanged = false;
    // Replacements a crash cut short; the caller holds the file's lock, so none is being written.
    const size_t slash = FPath.rfind('/');
    // With no "/" in the path, rfind gives npos and npos + 1 is 0: folder is empty and name is the
    // whole path.
    const std::string folder = FPath.substr(0, slash + 1), name = FPath.substr(slash + 1);
    // Deletes ".~tmp" files whose names start with the ids file's name and a dot.
    for (const TMvDirEntry& entry : ListFiles(folder, ".~tmp"))
        if (entry.Name.rfind(name + ".", 0) == 0)
            unlink((folder + entry.Name).c_str());
    // A missing file is an empty store, not an error.
    if (!FileExists(FPath))
        return true;
    std::string content;
    int error = 0;
    if (!ReadWholeFile(FPath, content, error)) {
        errorText = FPath + ": " + SystemErrorText(error);
        return false;
    }
    int lineNumber = 0;
    for (const std::string& line : SplitLines(content)) {
        ++lineNumber;
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> words = Words(line);
        TMvUidEntry entry;
        // The first word is the id and the second the date it was first seen; the rest decide the
        // state. Two words mean Known, "too-large" means TooLarge, and "pending NAME" means
        // Pending with a file-name-safe NAME.
        bool valid = TakeMissing(words, entry) && words.size() >= 2 && ParseUtc(words[1], entry.FirstSeen);
        if (valid && words.size() == 2)
            entry.State = TMvUidState::Known;
        else if (valid && words.size() == 3 && words[2] == TooLargeWord)
            entry.State = TMvUidState::TooLarge;
        else if (valid && words.size() == 4 && words[2] == PendingWord && SafeNamePart(words[3]) == words[3])
            entry.State = TMvUidState::Pending, entry.StagedName = words[3];
        else
            valid = false;
        // A pending id is never counted missing (Prune keeps it).
        valid = valid && !(entry.State == TMvUidState::Pending && entry.MissingListings != 0);
        // One bad line rejects the whole file and leaves the store empty, rather than loading a
        // part of it.
        if (!valid) {
            errorText = FPath + ": строка " + std::to_string(lineNumber) + " не разобрана";
            FEntries.clear();
            return false;
        }
        // A repeated id keeps the entry of its last line.
        FEntries[UnescapeUid(words[0])] = entry;
    }
    return true;
}

bool TMvUidlStore::Save(int& error) {
    if (!FChanged)
        return true;
    // In the order fetched, which is how a person reads the file.
    std::vector<const std::pair<const std::string, TMvUidEntry>*> order;
    for (const auto& item : FEntries)
        order.push_back(&item);
    // stable_sort keeps the map's id order among entries with the same date, so an unchanged store
    // writes the same bytes.
    std::stable_sort(order.begin(), order.end(),
                     [](const auto* a, const auto* b) { return a->second.FirstSeen < b->second.FirstSeen; });
    std::string content = FileHeader;
    for (const auto* item : order) {
        content += EscapeUid(item->first) + " " + FormatUtc(item->second.FirstSeen);
        if (item->second.State == TMvUidState::Pending)
            content += std::string(" ") + PendingWord + " " + item->second.StagedName;
        else if (item->second.State == TMvUidState::TooLarge)
            content += std::string(" ") + TooLargeWord;
        if (item->second.MissingListings != 0)
            content += std::string(" ") + MissingWord + " " + std::to_string(item->second.MissingListings) +
                       " " + FormatUtc(item->second.MissingSince);
        content += "\n";
    }
    // FChanged stays set on failure, so a later Save tries the write again.
    if (!ReplaceFileDurably(FPath, content, UidlFileMode, error))
        return false;
    FChanged = false;
    return true;
}

const TMvUidEntry* TMvUidlStore::Find(const std::string& uid) const {
    auto found = FEntries.find(uid);
    return found == FEntries.end() ? nullptr : &found->second;
}

void TMvUidlStore::MarkPending(const std::string& uid, const std::string& stagedName, time_t now) {
    // Replaces any earlier entry of the id, its state and date included.
    FEntries[uid] = {TMvUidState::Pending, now, stagedName};
    FChanged = true;
}

void TMvUidlStore::MarkKnown(const std::string& uid) {
    auto found = FEntries.find(uid);
    // An unknown id or one already known changes nothing and does not mark the store changed.
    if (found == FEntries.end() || found->second.State == TMvUidState::Known)
        return;
    found->second.State = TMvUidState::Known;
    found->second.StagedName.clear();
    FChanged = true;
}

void TMvUidlStore::MarkTooLarge(const std::string& uid, time_t now) {
    FEntries[uid] = {TMvUidState::TooLarge, now, {}};
    FChanged = true;
}

void TMvUidlStore::Forget(const std::string& uid) {
    // Erasing an absent id leaves FChanged as it was.
    FChanged = FEntries.erase(uid) != 0 || FChanged;
}

size_t TMvUidlStore::Prune(const std::set<std::string>& listed, time_t now) {
    size_t removed = 0;
    for (auto item = FEntries.begin(); item != FEntries.end();) {
        TMvUidEntry& entry = item->second;
        // Pending entries are neither counted missing nor forgotten; only SettleStaged decides
        // them.
        if (entry.State == TMvUidState::Pending) {
            ++item;
            continue;
        }
        // Example: an id unlisted at T, at T+1h and at T+2h reaches the count 3. It is erased at
        // the first Prune at or after T+604800 s unless it is listed again first, which resets the
        // count.
        const bool changed = listed.count(item->first) != 0 ? ClearMissing(entry) : CountMissing(entry, now);
        FChanged = FChanged || changed;
        if (DueToForget(entry, now)) {
            item = FEntries.erase(item);
            ++removed;
            FChanged = true;
        } else {
            ++item;
        }
    }
    return removed;
}

size_t TMvUidlStore::Adopt(const TMvUidlStore& older) {
    size_t taken = 0;
    // emplace never overwrites: an id the store already has keeps its own entry, and only new ids
    // are counted.
    for (const auto& [uid, entry] : older.Entries())
        taken += FEntries.emplace(uid, entry).second ? 1 : 0;
    FChanged = FChanged || taken != 0;
    return taken;
}

void TMvUidlStore::SetFirstSeen(const std::string& uid, time_t when) {
    auto found = FEntries.find(uid);
    if (found != FEntries.end() && found->second.FirstSeen != when) {
        found->second.FirstSeen = when;
        FChanged = true;
    }
}

// ---- after a crash ----

namespace {

std::set<std::string> PendingNames(const TMvUidlStore& store) {
    std::set<std::string> names;
    for (const auto& [uid, entry] : store.Entries())
        if (entry.State == TMvUidState::Pending)
            names.insert(entry.StagedName);
    return names;
}

// Staged files of these suffixes that no pending id names: staged before the id was recorded.
std::vector<std::string> RemoveUnnamedStaged(const std::string& folder, const TMvTempSuffixes& suffixes,
                                             const std::set<std::string>& pendingNames) {
    std::vector<std::string> removed;
    for (const std::string& suffix : {suffixes.Message, suffixes.Envelope})
        for (const TMvDirEntry& entry : ListFiles(folder, suffix)) {
            const std::string base = entry.Name.substr(0, entry.Name.size() - suffix.size());
            if (pendingNames.count(base) == 0 && unlink((folder + entry.Name).c_str()) == 0)
                removed.push_back(folder + entry.Name);
        }
    return removed;
}

} // namespace

// Decides each pending id left by an interrupted fetch. When the staged message is still there, it
// is committed now. When it is gone, it is taken as committed already, and its id lands in
// FoundCommitted. Both cases end as Known. The store is changed but not saved here.
TMvSettleResult SettleStaged(TMvUidlStore& store, const std::string& folder,
                             const TMvTempSuffixes& suffixes) {
    TMvSettleResult result;
    const std::string normalized = NormalizeFolder(folder);
    // The names are taken before any MarkKnown, so staged files of the ids settled in this call
    // are not taken for orphans.
    const std::set<std::string> pendingNames = PendingNames(store);
    std::vector<std::pair<std::string, std::string>> pending; // id, staged name
    for (const auto& [uid, entry] : store.Entries())
        if (entry.State == TMvUidState::Pending)
            pending.emplace_back(uid, entry.StagedName);
    for (const auto& [uid, stagedName] : pending) {
        if (FileExists(normalized + stagedName + suffixes.Message)) {
            int error = 0;
            // A failed commit throws before MarkKnown, so that id stays pending for the next job.
            if (!CommitStaged(normalized, stagedName, suffixes, error))
                throw EMvException(normalized + stagedName + suffixes.Message + ": " +
                                   SystemErrorText(error));
            result.Committed.push_back(stagedName);
        } else {
            result.FoundCommitted.push_back(uid);
        }
        store.MarkKnown(uid);
    }
    result.RemovedOrphans = RemoveUnnamedStaged(normalized, suffixes, pendingNames);
    if (!result.RemovedOrphans.empty())
        FlushFolderIfAble(normalized); // an orphan a crash brings back is removed next time
    return result;
}

// ---- the files of the key with the port ----

namespace {

// One old port-based ids file and the staged suffixes of its key.
struct TMvOldKeyFiles {
    std::string Path; // the ids file
    TMvTempSuffixes Suffixes;
};

// The files earlier versions kept for this account, one set per port it had: the name is rebuilt
// from the port it shows, so another account's file, or one a person named alike, never matches.
std::vector<TMvOldKeyFiles> FindOldKeyFiles(const std::string& stateFolder, const std::string& host,
                                            const std::string& userName) {
    const std::string head = "uidl-" + SafeNamePart(LowerAscii(host)) + "-";
    // The tail after the port is "-" + user + "-" + 8 hex digits + ".txt", that is the user part
    // plus 14 characters. For port 110 and user u the name is "uidl-HOST-110-u-XXXXXXXX.txt".
    const size_t tailSize = SafeNamePart(userName).size() + std::string("--12345678.txt").size();
    std::vector<TMvOldKeyFiles> found;
    for (const TMvDirEntry& entry : ListFiles(stateFolder, ".txt")) {
        const std::string& name = entry.Name;
        // The length test leaves at least one character for the port.
        if (name.size() <= head.size() + tailSize || !name.starts_with(head))
            continue;
        const char* first = name.data() + head.size();
        const char* last = name.data() + name.size() - tailSize;
        int32_t port = 0;
        auto [end, error] = std::from_chars(first, last, port);
        // Parsing must use the whole port span, and the full name rebuilt with the hash must match
        // exactly.
        if (error == std::errc() && end == last && PortFileName(host, port, userName) == name)
            found.push_back({stateFolder + name, SuffixesOfKey(PortAccountKey(host, port, userName))});
    }
    return found;
}

// One staged file to its new name. Moving again after a crash finds it moved, or, where the file
// system links and unlinks, under both names.
void MoveStagedFile(const std::string& from, const std::string& to) {
    int error = 0;
    // An absent source means an earlier run already moved it.
    if (!FileExists(from) || RenameNoReplace(from, to, error))
        return;
    // The target may already exist from an earlier move that linked without unlinking. Only with
    // equal content is the source a leftover copy to delete; anything else throws and stops the
    // migration.
    if (error != EEXIST || !SameFileContent(from, to))
        throw EMvException(from + ": " + SystemErrorText(error));
    if (unlink(from.c_str()) != 0)
        throw EMvException(from + ": " + SystemErrorText(errno));
}

void SyncOrThrow(const std::string& folder) {
    if (!SyncFolder(folder))
        throw EMvException(folder + ": " + SystemErrorText(errno));
}

} // namespace

// Takes over the old port-based files in a fixed order. Their ids are adopted, the staged files of
// pending ids are moved to the new suffixes and orphans under the old ones are removed. Then the
// inbound folder is synced, the new store saved, the old files deleted and the state folder
// synced. Any failure throws and leaves the old files in place.
TMvMigrateResult MigrateOldFiles(TMvUidlStore& store, const std::string& inboundFolder,
                                 const std::string& host, const std::string& userName) {
    TMvMigrateResult result;
    const std::string stateFolder = store.Path().substr(0, store.Path().rfind('/') + 1);
    const std::vector<TMvOldKeyFiles> oldFiles = FindOldKeyFiles(stateFolder, host, userName);
    if (oldFiles.empty())
        return result;
    for (const TMvOldKeyFiles& old : oldFiles) {
        TMvUidlStore oldStore(old.Path);
        std::string errorText;
        // An unreadable old file throws before anything is moved or saved.
        if (!oldStore.Load(errorText))
            throw EMvException(errorText);
        store.Adopt(oldStore);
    }
    // Each step can be repeated; until the old file goes, the next job repeats them all before
    // anything decides a pending id by the new names.
    const std::string inbound = NormalizeFolder(inboundFolder);
    const TMvTempSuffixes mine = StagedSuffixes(host, userName);
    // Includes pending ids the current store already had, as well as adopted ones.
    const std::set<std::string> pendingNames = PendingNames(store);
    for (const TMvOldKeyFiles& old : oldFiles) {
        for (const std::string& name : pendingNames) {
            MoveStagedFile(inbound + name + old.Suffixes.Envelope, inbound + name + mine.Envelope);
            MoveStagedFile(inbound + name + old.Suffixes.Message, inbound + name + mine.Message);
        }
        for (std::string& path : RemoveUnnamedStaged(inbound, old.Suffixes, pendingNames))
            result.RemovedOrphans.push_back(std::move(path));
    }
    // The moves are on disk before the old file goes: a pending id whose staged message came
    // back under the old name would be taken for committed.
    if (FolderExists(inbound))
        SyncOrThrow(inbound);
    int error = 0;
    if (!store.Save(error))
        throw EMvException(store.Path() + ": " + SystemErrorText(error));
    // ENOENT counts as done, so a repeat after a crash that had already deleted the file goes on.
    for (const TMvOldKeyFiles& old : oldFiles) {
        if (unlink(old.Path.c_str()) != 0 && errno != ENOENT)
            throw EMvException(old.Path + ": " + SystemErrorText(errno));
        result.TakenOver.push_back(old.Path);
    }
    SyncOrThrow(stateFolder);
    return result;
}

// ---- one job per file ----

TMvUidlFileLock::TMvUidlFileLock(std::string path) : FPath(std::move(path)) {
    std::lock_guard lock(FilesInUseLock);
    if (!FilesInUse.insert(FPath).second)
        throw EMvException(FPath + ": файл занят другим заданием");
}

// Frees the path for the next job when the lock goes out of scope, on both return and exception.
TMvUidlFileLock::~TMvUidlFileLock() {
    std::lock_guard lock(FilesInUseLock);
    FilesInUse.erase(FPath);
}

} // namespace mv
