// The account check of the collector's form with TLS: STLS when CAPA offers it, a pinned
// certificate taken, and "required" against a server without STLS refused before any login.
#include "MvFakePeer.h"
#include "MvTestUtil.h"
#include "net/client/MvPOP3LoginCheck.h"
#include "platform/MvTls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

namespace mv::test {
namespace {

// STLS required; the server's own certificate pinned.
TMvPOP3ClientSettings Settings(int port, const std::string& fingerprint) {
    TMvPOP3ClientSettings settings;
    settings.Host = "127.0.0.1";
    settings.Port = port;
    settings.Timeout = 5000;
    settings.UserName = "me";
    settings.Password = "pw";
    settings.TlsMode = ctmRequired;
    settings.TlsFingerprint = fingerprint;
    return settings;
}

class TestMvLoginCheckTls : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(MakeSelfSignedCertificate("pop.example", Certificate, Key, error)) << error;
        Context = TMvTlsContext::ForServer(Certificate, Key, error);
        ASSERT_TRUE(Context) << error;
        Fingerprint = CertificateFingerprint(Certificate, error);
    }

    TMvLoginCheckResult Check(TFakeServer& server) {
        std::atomic<bool> cancel{false};
        TMvLoginCheckResult result = CheckPOP3Login(Settings(server.Port(), Fingerprint), cancel);
        server.Join();
        return result;
    }

    TempDir Dir{"logintls"};
    std::string Certificate = Dir / "server.pem";
    std::string Key = Dir / "server.key";
    std::string Fingerprint;
    std::shared_ptr<TMvTlsContext> Context;
};

TEST_F(TestMvLoginCheckTls, LogsInAfterStls) {
    TFakeServer server([this](TPeer& peer) {
        peer.Reply("+OK ready");
        peer.ReadLine(); // CAPA
        peer.Send("+OK\r\nUSER\r\nSTLS\r\n.\r\n");
        peer.ReadLine(); // STLS
        peer.Reply("+OK begin TLS");
        TMvTlsSessionInfo info;
        std::string error;
        ASSERT_TRUE(StartTls(peer.Connection(), *Context, 5000, info, error)) << error;
        for (int i = 0; i < 3 && peer.ReadLine() != Closed; ++i)
            peer.Reply("+OK");
    });
    const TMvLoginCheckResult result = Check(server);
    EXPECT_EQ(result.Status, TMvLoginCheckStatus::LoggedIn) << result.Text;
    EXPECT_EQ(server.Received(), (TLines{"CAPA", "STLS", "USER me", "PASS pw", "QUIT"}));
}

TEST_F(TestMvLoginCheckTls, RequiredStlsNotOfferedSendsNoPassword) {
    TFakeServer server([](TPeer& peer) {
        peer.Reply("+OK ready");
        peer.ReadLine(); // CAPA
        peer.Send("+OK\r\nUSER\r\n.\r\n");
        if (peer.ReadLine() == "QUIT")
            peer.Reply("+OK bye");
    });
    const TMvLoginCheckResult result = Check(server);
    EXPECT_EQ(result.Status, TMvLoginCheckStatus::Refused);
    EXPECT_EQ(result.Text, "Сервер не предлагает STLS");
    EXPECT_EQ(server.Received(), (TLines{"CAPA", "QUIT"}));
}

} // namespace
} // namespace mv::test
