// The POP3 server fed a client's byte stream: USER/PASS and APOP logins, every command on a
// mailbox of three messages that is laid out again before each input.
#include "base/MvFolders.h"
#include "model/MvAccounts.h"
#include "net/server/MvPOP3Server.h"

#include "MvFuzzUtil.h"

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

using namespace mv;

namespace {

// Runs one session on the calling thread instead of a listener's: CreateSession takes the memory
// connection, and RunSession drives it here, so each input is finished when RunOn returns.
class TFuzzPOP3Server : public TMvPOP3Server {
public:
    void RunOn(std::unique_ptr<TMvConnection> connection) {
        std::unique_ptr<TMvServerThread> session = CreateSession(std::move(connection));
        session->SessionId = "fuzz";
        session->ThreadNumber = 1;
        RunSession(*session);
    }
};

// The one account's mailbox folder, built once inside the scratch folder for the run.
const std::string& MailboxFolder() {
    static const std::string folder = fuzz::ScratchFolder() + "admin/";
    return folder;
}

// Built on the first input only: the mailbox folder, the single account "admin" and a server with
// a one-second time-out and no delay after a failed login. Later inputs change only the options
// set in LLVMFuzzerTestOneInput.
TFuzzPOP3Server& Server() {
    static TFuzzPOP3Server* server = [] {
        ForceFolder(MailboxFolder());
        TMvAccount& admin = AccountManager->AddAccount();
        admin.MailboxName = "admin";
        admin.Password = "s3cret";
        admin.Mailbox->Folder = MailboxFolder();
        auto* made = new TFuzzPOP3Server; // lives for the process, as the program's server does
        made->TimeOut = 1000;
        made->LoginFailureDelayMs = 0;
        made->BanFailures = 0;
        return made;
    }();
    return *server;
}

// A session may change the mailbox, so before each input it is emptied and the same three messages
// and envelopes are written again. The third message has a line that starts with a dot.
void LayOutMailbox() {
    fuzz::EmptyFolder(MailboxFolder());
    const char* texts[] = {"Subject: one\r\nFrom: <a@office.local>\r\n\r\nfirst\r\n",
                           "Subject: two\r\n\r\nsecond body\r\nline 2\r\n",
                           "Subject: three\r\n\r\nthird\r\n..dotted\r\nlast\r\n"};
    for (int i = 0; i < 3; ++i) {
        // "0010000" plus i + 1 gives 00100001, 00100002 and 00100003; this holds only while i + 1
        // is a single digit.
        const std::string base = MailboxFolder() + "0010000" + std::to_string(i + 1);
        std::ofstream(base + ".msg", std::ios::binary) << texts[i];
        // Every message gets the same two envelope lines.
        std::ofstream(base + ".inf", std::ios::binary) << "a@office.local\r\nadmin@office.local\r\n";
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TFuzzPOP3Server& server = Server();
    const fuzz::TFuzzInput input = fuzz::SplitOptions(data, size);
    // Options byte: bits 0–1 choose the piece size, bit 2 turns USER/PASS off, bit 3 turns APOP
    // off, bit 4 sets MaxLoginFailures to 1 instead of 0. For example, 13 (binary 1101) gives
    // pieces of 1 byte, turns both logins off and keeps MaxLoginFailures at 0.
    server.AllowUserPass = (input.Options & 4) == 0;
    server.AllowAPOP = (input.Options & 8) == 0;
    server.MaxLoginFailures = (input.Options & 16) != 0 ? 1 : 0;
    // Called after the options are set and before the session runs.
    server.Publish();
    // Laid out after Publish and just before the session, so every input starts on the same three
    // messages.
    LayOutMailbox();
    server.RunOn(fuzz::MemoryConnection(input.Bytes, fuzz::PieceSize(input.Options)));
    return 0;
}
