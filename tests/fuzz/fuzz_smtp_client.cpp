// The relay client fed a relay's byte stream: greetings, multi-line EHLO replies, AUTH
// challenges and the replies to every step of handing over a queue of two messages, which is laid
// out again before each input.
#include "base/MvFolders.h"
#include "net/client/MvSMTPClient.h"
#include "store/MvMailStorage.h"

#include "MvFuzzUtil.h"

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

using namespace mv;

namespace {

class TFuzzSMTPClient : public TMvSMTPClient {
public:
    std::shared_ptr<TMvClientSettings> Settings() const { return MakeSettings(); }
};

TFuzzSMTPClient& Client() {
    static TFuzzSMTPClient* client = [] {
        OutboundStorage->SetFolder(fuzz::ScratchFolder() + "out/");
        ForceFolder(OutboundStorage->Folder);
        auto* made = new TFuzzSMTPClient; // lives for the process, as the program's client does
        made->Host = "relay.example.com";
        made->Port = 25;
        made->Timeout = 1000;
        made->UserName = "office";
        made->Password = "relay-pw";
        return made;
    }();
    return *client;
}

void LayOutQueue() {
    const std::string& folder = OutboundStorage->Folder;
    fuzz::EmptyFolder(folder);
    std::ofstream(folder + "00100001.msg", std::ios::binary) << "Subject: one\r\n\r\nfirst\r\n..dot\r\n";
    std::ofstream(folder + "00100001.inf", std::ios::binary)
        << "alice@office.local\r\nbob@example.com\r\ncarol@example.org\r\n";
    std::ofstream(folder + "00100002.msg", std::ios::binary) << "Subject: two\r\n\r\nsecond\r\n";
    std::ofstream(folder + "00100002.inf", std::ios::binary) << "\r\ndave@example.net\r\n";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TFuzzSMTPClient& client = Client();
    const fuzz::TFuzzInput input = fuzz::SplitOptions(data, size);
    client.UseAuth = (input.Options & 4) != 0;
    client.UseEHLOName = (input.Options & 8) != 0;
    client.EHLOName = "gateway";
    LayOutQueue();
    TMvClientThread job(client, "fuzz", client.Settings());
    job.RunConnected(fuzz::MemoryConnection(input.Bytes, fuzz::PieceSize(input.Options)));
    return 0;
}
