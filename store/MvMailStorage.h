// Spool folders, mailboxes and the commit protocol that every writer of message files follows.
//
// A message becomes visible only complete and only once it is on disk: the writer fills
// "NAME.~ms" (and "NAME.~in" for the envelope), flushes both, renames the envelope to ".inf" first
// and the message to ".msg" last, then flushes the folder. Readers list only "*.msg", so a listed
// message always has its final envelope beside it. A failed or abandoned write removes its
// temporary files. A commit never replaces a file: a final name that is taken holds either the
// same message (committed before a crash; the commit counts as done) or another one (an error).
#pragma once

#include "base/MvClasses.h"
#include "store/MvMessage.h"

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace mv {

// The temporary names of a message pair. The default ones are removed by the spools' crash
// clean-up; a writer that stages its pair (see Stage) takes names the clean-up leaves alone.
struct TMvTempSuffixes {
    std::string Message = ".~ms";
    std::string Envelope = ".~in";
};

// Writes one message pair under temporary names and commits it. Not copyable; the destructor
// removes the temporary files of a pair that was neither committed nor staged.
class TMvMessageWriter {
public:
    TMvMessageWriter(std::string folder, std::string baseName, TMvTempSuffixes suffixes = {});
    ~TMvMessageWriter();
    TMvMessageWriter(const TMvMessageWriter&) = delete;
    TMvMessageWriter& operator=(const TMvMessageWriter&) = delete;

    // Creates "NAME.~ms" (never reusing an existing file). False with errno in LastError on failure.
    bool Open();
    // Appends message text; buffered. False once any write has failed.
    bool Write(std::string_view data);
    // The envelope to write at commit; without it the message gets no ".inf".
    void SetEnvelope(std::string sender, TMvStrings recipients);
    // Who flushes the folder after the renames: the commit itself (shared with the commits into
    // the same folder at that moment), or the caller, who commits several messages and flushes
    // their folders once (SyncFolder) before counting any of them as stored.
    enum class TFolderFlush { Now, ByCaller };
    // Flushes, renames into place, flushes the folder. After false nothing is left behind: a pair
    // whose folder flush failed is removed again; a name taken by different content fails with
    // EEXIST and leaves that file alone.
    bool Commit(TFolderFlush folderFlush = TFolderFlush::Now);
    // After a successful Commit: the same message was already in place under the final name.
    bool FoundInPlace() const { return FFoundInPlace; }
    // Instead of Commit: writes the pair to disk under its temporary names and flushes the folder,
    // so that it outlives a crash; CommitStaged then places it. After true the files belong to the
    // caller (the writer leaves them); after false nothing is left behind.
    bool Stage();
    // Removes the temporary files now.
    void Discard();

    const std::string& Folder() const { return FFolder; }
    const std::string& BaseName() const { return FBaseName; }
    int64_t BytesWritten() const { return FWritten; }
    int LastError() const { return FError; }

private:
    bool FlushBuffer();
    bool Fail();
    bool FailWith(int error);
    // Both files written and flushed under their temporary names; false, with both discarded,
    // when that fails.
    bool WriteFilesDurably();
    bool PlaceEnvelope(bool& placed);
    bool PlaceMessage(bool envelopePlaced);
    bool WithdrawPlaced();

    std::string FFolder, FBaseName, FTempMessage, FTempEnvelope;
    int FFile = -1;
    bool FHasEnvelope = false, FCommitted = false, FFailed = false, FEnvelopeCreated = false;
    bool FMessageCreated = false; // a refused Open must not remove another writer's file
    bool FFoundInPlace = false;
    bool FStaged = false;
    std::string FSender;
    TMvStrings FRecipients;
    std::string FBuffer;
    int64_t FWritten = 0;
    int FError = 0;
};

// Places a staged pair (see TMvMessageWriter::Stage) under its final names: the envelope first,
// the message last, which is the commit; then flushes the folder. A final name already holding the
// same content counts as placed (a commit a crash cut short). Leaves the staged message where it is
// on failure, with errno in error; when the folder flush fails, the pair goes back under its staged
// names (unless a reader took the message meanwhile, which counts as committed).
bool CommitStaged(const std::string& folder, const std::string& baseName, const TMvTempSuffixes& suffixes,
                  int& error);
// Removes a staged pair that will not be committed.
void RemoveStaged(const std::string& folder, const std::string& baseName, const TMvTempSuffixes& suffixes);

// Commits a whole message text held in memory; the envelope is written when hasEnvelope.
bool CommitMessage(const std::string& folder, const std::string& baseName, std::string_view text,
                   bool hasEnvelope, const std::string& sender, const TMvStrings& recipients);

// Removes the temporary files that interrupted writers left in folder ("*.~ms", "*.~in" and
// "*.~tmp"), nothing else; gives the names removed. Only for a folder no writer is using: a live
// writer whose file is removed fails its commit.
std::vector<std::string> RemoveStaleTemporaries(const std::string& folder);

// Removes the envelopes ("*.inf") of a spool folder that no other file of the same name goes
// with. A crash between placing an envelope and its message, or between deleting a routed message
// and its envelope, leaves one alone, and it would hold its name for good; an envelope beside a
// message, a put-aside ".bad" or a staged pair stays. Gives the names removed. Only for a folder
// no writer is using.
std::vector<std::string> RemoveOrphanEnvelopes(const std::string& folder);

// Orders message names as they were handed out: a longer name is a later one (a widened run
// prefix), names of one length compare byte by byte (base-36 digits are in ASCII order).
bool MessageNameBefore(const std::string& a, const std::string& b);

class TMvMailStorage {
public:
    explicit TMvMailStorage(const std::string& folder = "");

    void SetFolder(const std::string& path);
    int32_t Count() const;
    int64_t TotalSize() const;
    // The earliest of now and the last-write times of the messages.
    std::chrono::system_clock::time_point OldestTime() const;
    // Steps through the messages, one per call; false at the end of a pass, after which the next
    // call starts a new pass. Throws EMvException when a listed message vanished meanwhile.
    bool Next(TMvMessage& message);
    bool Delete(const TMvMessage& message);

    // Set at start by the main thread, read by workers afterwards.
    std::string Folder;
    bool Iterating = false;

private:
    std::vector<std::string> FPass;
    size_t FPassIndex = 0;
};

// One account's mailbox folder and the message list a POP3 session works on, in the order the
// messages arrived (MessageNameBefore), which is the order of their POP3 numbers. Being loaded is the
// POP3 lock: Load refuses while another session holds it, also through another mailbox object of
// the same folder (a reload makes new account objects while sessions keep the old ones).
class TMvMailbox : public TMvComponent {
public:
    explicit TMvMailbox(const std::string& folder = "");
    ~TMvMailbox() override;
    void Describe(TMvFiler& filer) override;

    bool Load();
    void Unload();
    bool IsLoaded() const;
    void UndeleteAll();
    int32_t CountUndeleted() const;
    int64_t SizeUndeleted() const;
    bool DeleteMarked();
    bool DeleteMessage(size_t index);

    std::string Folder;
    // Used only by the session that holds the lock.
    TMvMessageCollection Messages;

private:
    mutable std::mutex FLock;
    bool FLoaded = false;
    std::string FLockedFolder;
};

// The two spools of the program. They point at storages without a folder until the application
// sets its own.
extern TMvMailStorage* InboundStorage;
extern TMvMailStorage* OutboundStorage;

} // namespace mv
