#include "store/MvMailStorage.h"

#include "base/MvFolders.h"
#include "platform/MvFiles.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

namespace mv {

namespace {
TMvMailStorage& DefaultInbound() {
    static TMvMailStorage storage;
    return storage;
}
TMvMailStorage& DefaultOutbound() {
    static TMvMailStorage storage;
    return storage;
}
constexpr size_t WriteBufferSize = 64 * 1024;

// Starts writing a file's dirty pages without waiting; the fsync that follows waits and reports.
void StartWriteback(int fd) {
    sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}
} // namespace

TMvMailStorage* InboundStorage = &DefaultInbound();
TMvMailStorage* OutboundStorage = &DefaultOutbound();

// ---- writer ----

TMvMessageWriter::TMvMessageWriter(std::string folder, std::string baseName, TMvTempSuffixes suffixes)
    : FFolder(NormalizeFolder(folder)), FBaseName(std::move(baseName)) {
    FTempMessage = FFolder + FBaseName + suffixes.Message;
    FTempEnvelope = FFolder + FBaseName + suffixes.Envelope;
}

TMvMessageWriter::~TMvMessageWriter() {
    if (!FCommitted && !FStaged)
        Discard();
}

bool TMvMessageWriter::Fail() {
    if (FError == 0)
        FError = errno;
    FFailed = true;
    return false;
}

bool TMvMessageWriter::Open() {
    ForceFolder(FFolder);
    {
        std::lock_guard entries(FolderEntryLock(FFolder));
        FFile = open(FTempMessage.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    }
    if (FFile < 0)
        return Fail();
    FMessageCreated = true;
    FBuffer.reserve(WriteBufferSize);
    return true;
}

bool TMvMessageWriter::FlushBuffer() {
    if (FBuffer.empty())
        return true;
    if (!WriteAll(FFile, FBuffer.data(), FBuffer.size()))
        return Fail();
    FBuffer.clear();
    return true;
}

bool TMvMessageWriter::Write(std::string_view data) {
    if (FFailed || FFile < 0)
        return false;
    FWritten += static_cast<int64_t>(data.size());
    if (FBuffer.size() + data.size() > WriteBufferSize) {
        if (!FlushBuffer())
            return false;
        if (data.size() >= WriteBufferSize)
            return WriteAll(FFile, data.data(), data.size()) || Fail();
    }
    FBuffer.append(data);
    return true;
}

void TMvMessageWriter::SetEnvelope(std::string sender, TMvStrings recipients) {
    FHasEnvelope = true;
    FSender = std::move(sender);
    FRecipients = std::move(recipients);
}

bool TMvMessageWriter::WriteFilesDurably() {
    if (!FlushBuffer())
        return Fail(), Discard(), false;
    // Both files are handed to the disk before waiting for either: one flush then finds the other
    // file's data, inode and folder entry already written instead of writing them in turn.
    StartWriteback(FFile);
    int envelopeFile = -1;
    if (FHasEnvelope) {
        std::string envelope = FormatEnvelope(FSender, FRecipients);
        {
            std::lock_guard entries(FolderEntryLock(FFolder));
            envelopeFile = open(FTempEnvelope.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
        }
        if (envelopeFile < 0)
            return Fail(), Discard(), false;
        FEnvelopeCreated = true;
        if (!WriteAll(envelopeFile, envelope.data(), envelope.size())) {
            Fail();
            close(envelopeFile);
            return Discard(), false;
        }
        StartWriteback(envelopeFile);
    }
    bool ok = fsync(FFile) == 0 || Fail();
    if (close(FFile) != 0 && ok)
        ok = Fail();
    FFile = -1;
    if (envelopeFile >= 0) {
        if (ok && fsync(envelopeFile) != 0)
            ok = Fail();
        if (close(envelopeFile) != 0 && ok)
            ok = Fail();
    }
    if (!ok)
        return Discard(), false;
    return true;
}

bool TMvMessageWriter::Commit(TFolderFlush folderFlush) {
    if (FFailed || FFile < 0 || FCommitted || FStaged)
        return false;
    if (!WriteFilesDurably())
        return false;
    bool envelopePlaced = false;
    bool placed;
    {
        std::lock_guard entries(FolderEntryLock(FFolder));
        placed = !FHasEnvelope || PlaceEnvelope(envelopePlaced);
        placed = placed && (FFoundInPlace || PlaceMessage(envelopePlaced));
    }
    if (!placed)
        return Discard(), false;
    if (FFoundInPlace)
        Discard(); // our copy of what is already there
    FCommitted = true;
    if (folderFlush == TFolderFlush::Now && !SyncFolderShared(FFolder)) {
        Fail();
        FCommitted = WithdrawPlaced();
    }
    return FCommitted;
}

// The folder flush failed after the renames: the pair is visible but may not outlive a crash, and
// the caller is about to report the message as not taken. It must not stay, or the sender's retry
// would make a second copy. A message that its reader has taken meanwhile (the router moves inbound
// mail on only once its own copies are on disk) is delivered, and counts as committed.
bool TMvMessageWriter::WithdrawPlaced() {
    if (FFoundInPlace)
        return false; // an earlier commit's pair; whoever retries finds it in place again
    const std::string message = FFolder + FBaseName + ".msg";
    if (unlink(message.c_str()) != 0 && errno == ENOENT)
        return true;
    if (FHasEnvelope)
        unlink((FFolder + FBaseName + ".inf").c_str());
    // As far as the disk lets: the flush may fail again, and a crash can then bring the pair back.
    FlushFolderIfAble(FFolder);
    return false;
}

bool TMvMessageWriter::Stage() {
    if (FFailed || FFile < 0 || FCommitted || FStaged)
        return false;
    if (!WriteFilesDurably())
        return false;
    // The staged names must be on disk before anything records them.
    if (!SyncFolder(FFolder))
        return Fail(), Discard(), false;
    FStaged = true;
    return true;
}

bool CommitStaged(const std::string& folder, const std::string& baseName, const TMvTempSuffixes& suffixes,
                  int& error) {
    const std::string normalized = NormalizeFolder(folder);
    const std::string stagedMessage = normalized + baseName + suffixes.Message;
    const std::string stagedEnvelope = normalized + baseName + suffixes.Envelope;
    const std::string envelope = normalized + baseName + ".inf";
    const std::string message = normalized + baseName + ".msg";
    bool envelopePlaced = false;
    if (FileExists(stagedEnvelope)) {
        if (RenameNoReplace(stagedEnvelope, envelope, error))
            envelopePlaced = true;
        else if (error == EEXIST && SameFileContent(stagedEnvelope, envelope))
            unlink(stagedEnvelope.c_str());
        else
            return false;
    }
    bool messagePlaced = false;
    if (RenameNoReplace(stagedMessage, message, error)) {
        messagePlaced = true;
    } else if (error == EEXIST && SameFileContent(stagedMessage, message)) {
        unlink(stagedMessage.c_str());
    } else {
        // The envelope goes back beside its staged message, so the pair stays whole.
        int ignored = 0;
        if (envelopePlaced)
            RenameNoReplace(envelope, stagedEnvelope, ignored);
        return false;
    }
    if (SyncFolder(normalized))
        return true;
    error = errno;
    // Not on disk: the pair goes back under its staged names, so that whoever recorded it as
    // pending commits it later instead of taking it as committed now. A message its reader took
    // meanwhile is delivered (the router deletes inbound mail only once its copies are on disk).
    int ignored = 0;
    if (messagePlaced && !RenameNoReplace(message, stagedMessage, ignored) && ignored == ENOENT)
        return true;
    if (envelopePlaced)
        RenameNoReplace(envelope, stagedEnvelope, ignored);
    FlushFolderIfAble(normalized); // either name found after a crash is settled the same way
    return false;
}

void RemoveStaged(const std::string& folder, const std::string& baseName, const TMvTempSuffixes& suffixes) {
    const std::string normalized = NormalizeFolder(folder);
    unlink((normalized + baseName + suffixes.Message).c_str());
    unlink((normalized + baseName + suffixes.Envelope).c_str());
    // A removal that a crash undoes leaves a staged pair that its owner's clean-up finds again.
    FlushFolderIfAble(normalized);
}

bool TMvMessageWriter::FailWith(int error) {
    errno = error;
    return Fail();
}

// The envelope goes in first. A taken ".inf" is either the pair committed before a crash (the whole
// message is found in place) or an envelope whose message a crash kept from following it: when it
// is the same envelope, ours is dropped and the message goes in beside it.
bool TMvMessageWriter::PlaceEnvelope(bool& placed) {
    const std::string envelope = FFolder + FBaseName + ".inf";
    const std::string message = FFolder + FBaseName + ".msg";
    int error = 0;
    if (RenameNoReplace(FTempEnvelope, envelope, error)) {
        FEnvelopeCreated = false;
        placed = true;
        return true;
    }
    if (error != EEXIST)
        return FailWith(error);
    if (SameFileContent(FTempMessage, message)) {
        FFoundInPlace = true;
        return true;
    }
    if (FileExists(message) || !SameFileContent(FTempEnvelope, envelope))
        return FailWith(EEXIST);
    unlink(FTempEnvelope.c_str());
    FEnvelopeCreated = false;
    return true;
}

bool TMvMessageWriter::PlaceMessage(bool envelopePlaced) {
    const std::string message = FFolder + FBaseName + ".msg";
    int error = 0;
    if (RenameNoReplace(FTempMessage, message, error)) {
        FMessageCreated = false;
        return true;
    }
    if (error == EEXIST && SameFileContent(FTempMessage, message)) {
        FFoundInPlace = true;
        return true;
    }
    if (envelopePlaced)
        unlink((FFolder + FBaseName + ".inf").c_str());
    return FailWith(error);
}

void TMvMessageWriter::Discard() {
    if (FFile >= 0) {
        close(FFile);
        FFile = -1;
    }
    if (!FCommitted) {
        if (FMessageCreated)
            unlink(FTempMessage.c_str());
        if (FEnvelopeCreated)
            unlink(FTempEnvelope.c_str());
        FMessageCreated = FEnvelopeCreated = false;
    }
    FFailed = true;
}

bool CommitMessage(const std::string& folder, const std::string& baseName, std::string_view text,
                   bool hasEnvelope, const std::string& sender, const TMvStrings& recipients) {
    TMvMessageWriter writer(folder, baseName);
    if (!writer.Open())
        return false;
    if (hasEnvelope)
        writer.SetEnvelope(sender, recipients);
    return writer.Write(text) && writer.Commit();
}

std::vector<std::string> RemoveStaleTemporaries(const std::string& folder) {
    std::vector<std::string> removed;
    const std::string normalized = NormalizeFolder(folder);
    if (normalized.empty())
        return removed; // an unset folder is not the current one
    for (const char* suffix : {".~ms", ".~in", ".~tmp"})
        for (const TMvDirEntry& entry : ListFiles(normalized, suffix))
            if (unlink((normalized + entry.Name).c_str()) == 0)
                removed.push_back(normalized + entry.Name);
    if (!removed.empty())
        FlushFolderIfAble(normalized);
    return removed;
}

std::vector<std::string> RemoveOrphanEnvelopes(const std::string& folder) {
    std::vector<std::string> removed;
    const std::string normalized = NormalizeFolder(folder);
    if (normalized.empty())
        return removed;
    const auto baseOf = [](const std::string& name) { return name.substr(0, name.find('.')); };
    std::vector<std::string> envelopes;
    std::unordered_set<std::string> others;
    for (const TMvDirEntry& entry : ListFiles(normalized, "")) {
        if (entry.Name.ends_with(".inf"))
            envelopes.push_back(entry.Name);
        else
            others.insert(baseOf(entry.Name));
    }
    for (const std::string& name : envelopes)
        if (others.count(baseOf(name)) == 0 && unlink((normalized + name).c_str()) == 0)
            removed.push_back(normalized + name);
    if (!removed.empty())
        FlushFolderIfAble(normalized);
    return removed;
}

bool MessageNameBefore(const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// ---- spool ----

TMvMailStorage::TMvMailStorage(const std::string& folder) {
    SetFolder(folder);
}

void TMvMailStorage::SetFolder(const std::string& path) {
    Folder = NormalizeFolder(path);
    if (!Folder.empty())
        ForceFolder(Folder);
}

int32_t TMvMailStorage::Count() const {
    return static_cast<int32_t>(ListFiles(Folder, ".msg").size());
}

int64_t TMvMailStorage::TotalSize() const {
    int64_t total = 0;
    for (const TMvDirEntry& entry : ListFiles(Folder, ".msg"))
        total += entry.Size;
    return total;
}

std::chrono::system_clock::time_point TMvMailStorage::OldestTime() const {
    auto oldest = std::chrono::system_clock::now();
    for (const TMvDirEntry& entry : ListFiles(Folder, ".msg"))
        oldest = std::min(oldest, std::chrono::system_clock::from_time_t(entry.ModifyTime));
    return oldest;
}

bool TMvMailStorage::Next(TMvMessage& message) {
    if (!Iterating) {
        FPass.clear();
        for (TMvDirEntry& entry : ListFiles(Folder, ".msg"))
            FPass.push_back(std::move(entry.Name));
        FPassIndex = 0;
        Iterating = true;
    }
    if (FPassIndex >= FPass.size()) {
        Iterating = false;
        FPass.clear();
        return false;
    }
    // Advance first: a message that cannot be loaded must not stall every later pass.
    const std::string& name = FPass[FPassIndex++];
    message.LoadFromFile(Folder + name);
    return true;
}

bool TMvMailStorage::Delete(const TMvMessage& message) {
    bool deleted = unlink((Folder + message.FileName).c_str()) == 0;
    unlink((Folder + ChangeFileExt(message.FileName, ".inf")).c_str());
    return deleted;
}

// ---- mailbox ----

namespace {
bool EndsWith(const std::string& name, std::string_view suffix) {
    return name.size() >= suffix.size() &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Folders whose mailbox is loaded by some session, process-wide.
std::mutex LockedFoldersLock;
std::set<std::string> LockedFolders;

bool LockFolder(const std::string& folder) {
    std::lock_guard lock(LockedFoldersLock);
    return folder.empty() || LockedFolders.insert(folder).second;
}

void UnlockFolder(const std::string& folder) {
    std::lock_guard lock(LockedFoldersLock);
    LockedFolders.erase(folder);
}
} // namespace

namespace {
// The listing of a mailbox folder, kept from one login to the next: a folder of ten thousand
// messages costs ten thousand stats to list again. Any entry made, renamed or removed in a folder
// moves its modification time to the current time, so a listing is reused only while that time is
// the same as when it was read, and only a listing read at least two seconds after the folder's
// last change is kept: a change in the same tick of the clock as the one before it could otherwise
// leave the time as it was.
class TFolderListingCache {
public:
    // The regular files of the folder in the order of their names as messages.
    std::vector<TMvDirEntry> List(const std::string& folder) {
        struct stat before {};
        if (stat(folder.c_str(), &before) != 0)
            return {};
        {
            std::lock_guard lock(FLock);
            auto found = FListings.find(folder);
            if (found != FListings.end() && Same(found->second.Stamp, before))
                return found->second.Entries;
        }
        std::vector<TMvDirEntry> entries = ListFiles(folder, "");
        // The base name orders by arrival, ".msg" being the same suffix for all.
        std::sort(entries.begin(), entries.end(), [](const TMvDirEntry& a, const TMvDirEntry& b) {
            return MessageNameBefore(a.Name, b.Name);
        });
        struct stat after {};
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        std::lock_guard lock(FLock);
        if (stat(folder.c_str(), &after) == 0 && Same(before, after) &&
            now.tv_sec - after.st_mtim.tv_sec >= 2)
            FListings[folder] = {after, entries};
        else
            FListings.erase(folder);
        return entries;
    }

private:
    static bool Same(const struct stat& a, const struct stat& b) {
        return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
               a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
               a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
    }
    struct TListing {
        struct stat Stamp;
        std::vector<TMvDirEntry> Entries;
    };
    std::mutex FLock;
    std::map<std::string, TListing> FListings;
};

TFolderListingCache& ListingCache() {
    static TFolderListingCache cache;
    return cache;
}
} // namespace

TMvMailbox::TMvMailbox(const std::string& folder) : Folder(folder) {
    if (!Folder.empty())
        ForceFolder(NormalizeFolder(Folder));
}

TMvMailbox::~TMvMailbox() {
    Unload();
}

void TMvMailbox::Describe(TMvFiler& filer) {
    filer.PropString(1, Folder);
}

bool TMvMailbox::Load() {
    std::lock_guard lock(FLock);
    if (FLoaded)
        return false;
    std::string folder = NormalizeFolder(Folder);
    if (!LockFolder(folder))
        return false;
    FLoaded = true;
    FLockedFolder = folder;
    Messages.clear();
    try {
        // One listing gives every name and size: only a message with an envelope beside it is
        // read again, instead of a second stat and a failed open for each message.
        std::vector<TMvDirEntry> entries = ListingCache().List(folder);
        std::unordered_set<std::string_view> envelopes;
        for (const TMvDirEntry& entry : entries)
            if (EndsWith(entry.Name, ".inf"))
                envelopes.insert(std::string_view(entry.Name).substr(0, entry.Name.size() - 4));
        for (const TMvDirEntry& entry : entries) {
            if (!EndsWith(entry.Name, ".msg"))
                continue;
            TMvMessage message;
            if (envelopes.count(std::string_view(entry.Name).substr(0, entry.Name.size() - 4)) != 0) {
                message.LoadFromFile(folder + entry.Name);
            } else {
                message.FileName = entry.Name;
                message.Size = entry.Size;
            }
            Messages.push_back(std::move(message));
        }
    } catch (...) {
        // A message that vanished while listing: the mailbox stays unlocked for another try.
        FLoaded = false;
        UnlockFolder(FLockedFolder);
        Messages.clear();
        throw;
    }
    return true;
}

void TMvMailbox::Unload() {
    std::lock_guard lock(FLock);
    if (FLoaded) {
        FLoaded = false;
        UnlockFolder(FLockedFolder);
        Messages.clear();
    }
}

bool TMvMailbox::IsLoaded() const {
    std::lock_guard lock(FLock);
    return FLoaded;
}

void TMvMailbox::UndeleteAll() {
    for (TMvMessage& message : Messages)
        message.Deleted = false;
}

int32_t TMvMailbox::CountUndeleted() const {
    return static_cast<int32_t>(
        std::count_if(Messages.begin(), Messages.end(), [](auto& m) { return !m.Deleted; }));
}

int64_t TMvMailbox::SizeUndeleted() const {
    int64_t total = 0;
    for (const TMvMessage& message : Messages)
        if (!message.Deleted)
            total += message.Size;
    return total;
}

namespace {
bool RemoveMessageFiles(const std::string& folder, const TMvMessage& message) {
    const bool deleted = unlink((folder + message.FileName).c_str()) == 0;
    unlink((folder + ChangeFileExt(message.FileName, ".inf")).c_str());
    return deleted;
}
} // namespace

// One sweep over the list: erasing the marked messages one by one would move the rest of the
// list for each, which grows with the square of a large mailbox.
bool TMvMailbox::DeleteMarked() {
    const std::string folder = NormalizeFolder(Folder);
    bool allDeleted = true, anyMarked = false;
    for (const TMvMessage& message : Messages)
        if (message.Deleted) {
            anyMarked = true;
            if (!RemoveMessageFiles(folder, message))
                allDeleted = false;
        }
    std::erase_if(Messages, [](const TMvMessage& message) { return message.Deleted; });
    // Removals a crash could undo are not yet done: the client hears so and deletes them again.
    return allDeleted && (!anyMarked || SyncFolder(folder));
}

bool TMvMailbox::DeleteMessage(size_t index) {
    if (index >= Messages.size())
        return false;
    const bool deleted = RemoveMessageFiles(NormalizeFolder(Folder), Messages[index]);
    Messages.erase(Messages.begin() + static_cast<std::ptrdiff_t>(index));
    return deleted;
}

} // namespace mv
