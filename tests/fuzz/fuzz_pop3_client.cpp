// The POP3 collector fed a provider's byte stream: greetings with and without an APOP challenge,
// login replies, STAT, and the messages RETR brings, stored into a spool emptied after each input.
#include "base/MvFolders.h"
#include "net/client/MvPOP3Client.h"
#include "store/MvMailStorage.h"

#include "MvFuzzUtil.h"

#include <cstdint>
#include <memory>
#include <string>

using namespace mv;

namespace {

class TFuzzPOP3Client : public TMvPOP3Client {
public:
    std::shared_ptr<TMvClientSettings> Settings() const { return MakeSettings(); }
};

TFuzzPOP3Client& Client() {
    static TFuzzPOP3Client* client = [] {
        InboundStorage->SetFolder(fuzz::ScratchFolder() + "in/");
        ForceFolder(InboundStorage->Folder);
        auto* made = new TFuzzPOP3Client; // lives for the process, as the collector's accounts do
        made->Host = "pop.example.com";
        made->Port = 110;
        made->Timeout = 1000;
        made->UserName = "office";
        made->Password = "pop-pw";
        made->MaxMessageSize = 64 * 1024;
        return made;
    }();
    return *client;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TFuzzPOP3Client& client = Client();
    const fuzz::TFuzzInput input = fuzz::SplitOptions(data, size);
    client.UseAPOP = (input.Options & 4) != 0;
    // The sorter, the domain, or a list of addresses and mailbox names.
    const char* targets[] = {"<Сортировщик>", "<Домен>", "alice, bob@example.com", ""};
    client.DeliveryTarget = targets[(input.Options >> 3) & 3];
    TMvClientThread job(client, "fuzz", client.Settings());
    job.RunConnected(fuzz::MemoryConnection(input.Bytes, fuzz::PieceSize(input.Options)));
    fuzz::EmptyFolder(InboundStorage->Folder);
    return 0;
}
