// The SMTP server fed a client's byte stream: commands, AUTH exchanges, message data with every
// kind of line end. Accepted mail lands in a spool on tmpfs that is emptied after each input.
#include "base/MvFolders.h"
#include "model/MvAccounts.h"
#include "net/server/MvSMTPServer.h"
#include "store/MvMailStorage.h"

#include "MvFuzzUtil.h"

#include <cstdint>
#include <memory>
#include <string>

using namespace mv;

namespace {

// Runs one session on the calling thread instead of a listener's.
class TFuzzSMTPServer : public TMvSMTPServer {
public:
    void RunOn(std::unique_ptr<TMvConnection> connection) {
        std::unique_ptr<TMvServerThread> session = CreateSession(std::move(connection));
        session->SessionId = "fuzz";
        session->ThreadNumber = 1;
        RunSession(*session);
    }
};

TFuzzSMTPServer& Server() {
    static TFuzzSMTPServer* server = [] {
        InboundStorage->SetFolder(fuzz::ScratchFolder() + "in/");
        ForceFolder(InboundStorage->Folder);
        TMvAccount& alice = AccountManager->AddAccount();
        alice.MailboxName = "alice";
        alice.Password = "s3cret";
        alice.Mailbox->Folder = fuzz::ScratchFolder() + "alice/";
        AccountManager->AddAccount().MailboxName = "postmaster";
        auto* made = new TFuzzSMTPServer; // lives for the process, as the program's server does
        made->TimeOut = 1000;
        made->LoginFailureDelayMs = 0;
        made->BanFailures = 0;
        made->MinFreeSpaceMB = 0;
        return made;
    }();
    return *server;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TFuzzSMTPServer& server = Server();
    const fuzz::TFuzzInput input = fuzz::SplitOptions(data, size);
    const bool trusted = (input.Options & 4) != 0;
    server.IsTrustedClient = [trusted](uint32_t) { return trusted; };
    server.AuthRequired = (input.Options & 8) != 0;
    server.MaxMessageSize = (input.Options & 16) != 0 ? 64 : 50 * 1024 * 1024;
    server.MaxRecipients = (input.Options & 32) != 0 ? 2 : 1000;
    server.MaxLoginFailures = (input.Options & 64) != 0 ? 1 : 0;
    server.Publish();
    server.RunOn(fuzz::MemoryConnection(input.Bytes, fuzz::PieceSize(input.Options)));
    fuzz::EmptyFolder(InboundStorage->Folder);
    return 0;
}
