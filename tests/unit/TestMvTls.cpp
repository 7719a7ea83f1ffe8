// TLS between two connections of one process over a socket pair, with certificates of a throw-away
// authority made by the openssl tool for each run.
#include "platform/MvSocket.h"
#include "platform/MvTls.h"

#include "MvTestUtil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>

namespace mv {
namespace {

using test::TempDir;

// Given in milliseconds, as the 300 ms error text shows. This is the limit for every handshake,
// read and write below, unless a test passes a limit of its own.
constexpr int Timeout = 10000;

// The authority, and leaves for "mail.test": good, for another name, expired, and from an
// authority nobody trusts.
class TlsCertificates {
public:
    // Runs the script once through the shell. Because of set -e, the first failing command stops
    // it, so Ready is true only when every key and certificate was made.
    TlsCertificates() {
        // mkca makes a self-signed authority together with its own openssl ca database and config.
        // mkleaf makes a key and a request, signs it with the named authority and puts the name
        // into subjectAltName. Leaf keys get mode 600 because ForServer refuses keys that others
        // can read. The expired leaf gets fixed start and end dates instead of -days.
        const std::string script = R"(set -e
cd ")" + FDir.Path() + R"("
mkca() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout $1.key -out $1.pem \
    -days 30 -subj "/CN=$2" -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
  mkdir $1-db; touch $1-db/index.txt; echo 1000 > $1-db/serial
  printf '[ca]\ndefault_ca=t\n[t]\ndatabase=%s/index.txt\nnew_certs_dir=%s\nserial=%s/serial\ndefault_md=sha256\npolicy=p\nunique_subject=no\n[p]\ncommonName=supplied\n' \
    $PWD/$1-db $PWD/$1-db $PWD/$1-db > $1-db/ca.cnf
}
mkleaf() { # ca name out dates...
  ca=$1; name=$2; out=$3; shift 3
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout $out.key -out $out.csr \
    -subj "/CN=$name" 2>/dev/null
  chmod 600 $out.key
  printf 'subjectAltName=DNS:%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' $name > $out.ext
  openssl ca -batch -config $ca-db/ca.cnf -cert $ca.pem -keyfile $ca.key -in $out.csr -out $out.pem \
    -extfile $out.ext -notext "$@" 2>/dev/null
}
mkca ca "Test CA"
mkca stranger "Stranger CA"
mkleaf ca mail.test good -days 30
mkleaf ca other.test wrong -days 30
mkleaf ca mail.test expired -startdate 20200101000000Z -enddate 20200201000000Z
mkleaf stranger mail.test unknown -days 30
)";
        // The script runs inside single quotes for sh -c, so every quote within it must be
        // escaped. Its output is discarded, and any nonzero exit status leaves Ready false.
        Ready = std::system(("sh -c '" + Escaped(script) + "' >/dev/null").c_str()) == 0;
    }
    std::string Path(const std::string& name) const { return FDir / name; }
    bool Ready = false;

private:
    // Turns each single quote into '\'' (close the quote, add an escaped quote, reopen), so the
    // whole text stays one shell word: it's becomes it'\''s.
    static std::string Escaped(const std::string& text) {
        std::string out;
        for (char c : text)
            out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return out;
    }
    TempDir FDir{"mvtls"};
};

class TlsTest : public ::testing::Test {
protected:
    // The certificates are made once per suite, not once per test, and every test shares them
    // through the static pointer.
    static void SetUpTestSuite() { Certificates = new TlsCertificates(); }
    static void TearDownTestSuite() {
        delete Certificates;
        Certificates = nullptr;
    }
    // Runs before each test, and tests that need several handshakes call it again. Each call
    // replaces Server and Client with the two ends of a fresh socket pair and drops the previous
    // connections.
    void SetUp() override {
        ASSERT_TRUE(Certificates->Ready) << "the openssl tool could not make the test certificates";
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        Server = std::make_unique<TMvConnection>(fds[0]);
        Client = std::make_unique<TMvConnection>(fds[1]);
    }

    static std::string Cert(const std::string& name) { return Certificates->Path(name + ".pem"); }
    static std::string Key(const std::string& name) { return Certificates->Path(name + ".key"); }

    // Uses EXPECT rather than ASSERT, since ASSERT cannot sit in a function that returns a value.
    // A failed load returns an empty pointer, which callers then ASSERT on.
    std::shared_ptr<TMvTlsContext> ServerContext(const std::string& leaf) {
        std::string error;
        auto context = TMvTlsContext::ForServer(Cert(leaf), Key(leaf), error);
        EXPECT_TRUE(context) << error;
        return context;
    }

    static TMvTlsClientOptions TrustingTestCA() {
        TMvTlsClientOptions options;
        options.HostName = "mail.test";
        options.ExtraCAFile = Cert("ca");
        return options;
    }

    struct TResult {
        bool ServerOk = false, ClientOk = false;
        std::string ServerError, ClientError;
        TMvTlsSessionInfo ServerInfo, ClientInfo;
    };

    // Both handshakes at once, the server's in a thread of its own.
    TResult Handshake(const TMvTlsContext& server, const TMvTlsClientOptions& options) {
        TResult r;
        // The server side needs its own thread because each handshake waits for the other side's
        // messages over the pair. The lambda writes r by reference, so the join must happen before
        // r is returned.
        std::thread serverSide(
            [&] { r.ServerOk = StartTls(*Server, server, Timeout, r.ServerInfo, r.ServerError); });
        auto client = TMvTlsContext::ForClient(options, r.ClientError);
        // When the client context cannot be made, shutting the client end lets the server's
        // handshake end at once instead of waiting out Timeout.
        if (client)
            r.ClientOk = StartTls(*Client, *client, Timeout, r.ClientInfo, r.ClientError);
        else
            Client->Shutdown();
        serverSide.join();
        return r;
    }

    // Reads until size bytes have arrived. Any status other than Data stops the loop early, and
    // the short result is left for the caller's comparison to report.
    static std::string ReadExactly(TMvConnection& connection, size_t size) {
        std::string data;
        char buffer[16384];
        while (data.size() < size) {
            size_t got = 0;
            if (connection.Read(buffer, sizeof buffer, Timeout, got) != TMvReadStatus::Data)
                break;
            data.append(buffer, got);
        }
        return data;
    }

    static inline TlsCertificates* Certificates = nullptr;
    std::unique_ptr<TMvConnection> Server, Client;
};

// Byte i is seed + (i * 7) % 251, because % binds tighter than +. With seed 'a', byte 1 is 'h' and
// byte 2 is 'o'.
std::string Pattern(size_t size, char seed) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>(seed + i * 7 % 251);
    return data;
}

TEST_F(TlsTest, HandshakeThenLargeDataBothWays) {
    auto server = ServerContext("good");
    ASSERT_TRUE(server);
    TResult r = Handshake(*server, TrustingTestCA());
    ASSERT_TRUE(r.ClientOk) << r.ClientError;
    ASSERT_TRUE(r.ServerOk) << r.ServerError;
    EXPECT_EQ(r.ClientInfo.Version, "TLSv1.3");
    EXPECT_EQ(r.ServerInfo.Version, r.ClientInfo.Version);
    EXPECT_FALSE(r.ClientInfo.Cipher.empty());
    EXPECT_EQ(r.ServerInfo.Cipher, r.ClientInfo.Cipher);

    // Far more than the socket buffers hold, so both writers wait for the socket again and again.
    const std::string up = Pattern(3 * 1024 * 1024 + 17, 'a'), down = Pattern(2 * 1024 * 1024 + 5, 'z');
    std::string serverGot;
    bool serverWrote = false;
    // The server reads the whole upload before it writes, while the client writes everything
    // before it reads. Without this thread, the client's Write would wait for a reader that never
    // comes.
    std::thread serverSide([&] {
        serverGot = ReadExactly(*Server, up.size());
        serverWrote = Server->Write(down, Timeout);
    });
    EXPECT_TRUE(Client->Write(up, Timeout));
    std::string clientGot = ReadExactly(*Client, down.size());
    serverSide.join();
    EXPECT_TRUE(serverWrote);
    // Uses == instead of EXPECT_EQ, so a failure prints byte counts rather than megabytes of data.
    EXPECT_TRUE(serverGot == up) << "server received " << serverGot.size() << " of " << up.size() << " bytes";
    EXPECT_TRUE(clientGot == down) << "client received " << clientGot.size() << " of " << down.size()
                                   << " bytes";

    // A polite close reads as a closed connection, not as an error.
    Client.reset();
    char byte;
    size_t got = 0;
    EXPECT_EQ(Server->Read(&byte, 1, Timeout, got), TMvReadStatus::Closed);
}

// Each leaf goes to a client that trusts the test authority and expects mail.test, so each case
// fails for exactly one reason, and both sides must fail.
TEST_F(TlsTest, VerificationFailuresSayWhy) {
    struct TCase {
        const char* Leaf;
        const char* Reason;
    } cases[] = {
        {"expired", "certificate verification failed: expired (not valid after Feb  1 00:00:00 2020 GMT)"},
        {"wrong", "certificate verification failed: wrong name (the certificate is not for mail.test)"},
        {"unknown", "certificate verification failed: unknown issuer (CN=Stranger CA is not a trusted"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Leaf);
        // Gives each case a fresh socket pair, since the previous handshake used up the last one.
        SetUp();
        auto server = ServerContext(c.Leaf);
        ASSERT_TRUE(server);
        TResult r = Handshake(*server, TrustingTestCA());
        EXPECT_FALSE(r.ClientOk);
        EXPECT_FALSE(r.ServerOk);
        // rfind(reason, 0) == 0 means the error starts with the reason. The unknown-issuer text is
        // cut short, so only its start is checked.
        EXPECT_EQ(r.ClientError.rfind(c.Reason, 0), 0u) << r.ClientError;
    }
}

// No case trusts the test authority. A matching pin alone must let the unknown-issuer leaf and the
// expired leaf through, while an expired leaf under another certificate's pin must fail the usual
// checks.
TEST_F(TlsTest, PinnedFingerprintAcceptsThatCertificateOnly) {
    std::string error;
    const std::string pin = CertificateFingerprint(Cert("unknown"), error);
    // A fingerprint of 95 characters is 32 bytes written as 64 hex digits joined by 31 colons.
    ASSERT_EQ(pin.size(), 95u) << error;
    struct TCase {
        const char* Leaf;
        std::string Pin;
        bool Accepted;
    } cases[] = {
        {"unknown", pin, true},
        // lower case without colons is the same pin
        {"unknown",
         [&] {
             // Drops every colon and lowercases the digits, which gives the bare form of the same
             // 64 hex digits.
             std::string bare;
             for (char ch : pin)
                 if (ch != ':')
                     bare += static_cast<char>(std::tolower(ch));
             return bare;
         }(),
         true},
        {"expired", CertificateFingerprint(Cert("expired"), error), true},
        // another certificate than the pinned one is checked as usual
        {"expired", pin, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.Leaf) + " " + c.Pin);
        SetUp();
        auto server = ServerContext(c.Leaf);
        ASSERT_TRUE(server);
        TMvTlsClientOptions options;
        options.HostName = "mail.test";
        options.PinnedSha256 = c.Pin;
        TResult r = Handshake(*server, options);
        EXPECT_EQ(r.ClientOk, c.Accepted) << r.ClientError;
        EXPECT_EQ(r.ServerOk, c.Accepted) << r.ServerError;
    }
}

// Without ExtraCAFile only the system's authorities are trusted, so the good leaf's issuer is
// reported as unknown, named by its subject.
TEST_F(TlsTest, WithoutTheTestAuthorityTheSystemsAloneRefuse) {
    auto server = ServerContext("good");
    ASSERT_TRUE(server);
    TMvTlsClientOptions options;
    options.HostName = "mail.test";
    TResult r = Handshake(*server, options);
    EXPECT_FALSE(r.ClientOk);
    EXPECT_NE(r.ClientError.find("unknown issuer (CN=Test CA"), std::string::npos) << r.ClientError;
}

TEST_F(TlsTest, KeyReadableByOthersIsRefused) {
    TempDir dir;
    const std::string key = dir / "open.key";
    // Works on a copy, so changing its mode leaves the shared good.key at 600 for the other tests.
    ASSERT_EQ(std::system(("cp " + Key("good") + " " + key).c_str()), 0);
    // 0644 and 0640 let the group read, and 0604 lets others read. Each must be refused with the
    // mode printed in four octal digits, such as 0640, together with the chmod that would fix it.
    for (unsigned mode : {0644u, 0640u, 0604u}) {
        ASSERT_EQ(chmod(key.c_str(), mode), 0);
        std::string error;
        EXPECT_FALSE(TMvTlsContext::ForServer(Cert("good"), key, error));
        char modeText[8];
        std::snprintf(modeText, sizeof modeText, "%04o", mode);
        EXPECT_EQ(error, "the key file " + key + " can be read by group or others (mode " + modeText +
                             "); allow its owner only: chmod 600 " + key);
    }
    ASSERT_EQ(chmod(key.c_str(), 0600), 0);
    std::string error;
    EXPECT_TRUE(TMvTlsContext::ForServer(Cert("good"), key, error)) << error;
}

TEST_F(TlsTest, KeyOfAnotherCertificateIsRefused) {
    std::string error;
    // Both files are valid on their own; only the pairing is wrong, because the wrong leaf has a
    // key of its own.
    EXPECT_FALSE(TMvTlsContext::ForServer(Cert("good"), Key("wrong"), error));
    EXPECT_NE(error.find("does not belong to the certificate"), std::string::npos) << error;
}

TEST_F(TlsTest, SelfSignedCertificateServesItsName) {
    TempDir dir;
    const std::string cert = dir / "self.pem", key = dir / "self.key";
    std::string error;
    ASSERT_TRUE(MakeSelfSignedCertificate("mail.test", cert, key, error)) << error;
    struct stat st {};
    ASSERT_EQ(stat(key.c_str(), &st), 0);
    // & 07777 removes the file-type bits from st_mode and keeps the permission bits plus the
    // set-id and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::string serverError;
    auto server = TMvTlsContext::ForServer(cert, key, serverError);
    ASSERT_TRUE(server) << serverError;

    // Trusted as its own authority, the name must match: the subjectAltName carries it.
    TMvTlsClientOptions options;
    options.HostName = "mail.test";
    options.ExtraCAFile = cert;
    TResult r = Handshake(*server, options);
    EXPECT_TRUE(r.ClientOk) << r.ClientError;

    // A new socket pair for the second handshake. The server context is reused, and only the name
    // the client expects changes.
    SetUp();
    options.HostName = "other.test";
    r = Handshake(*server, options);
    EXPECT_NE(r.ClientError.find("wrong name"), std::string::npos) << r.ClientError;
}

TEST_F(TlsTest, SilentPeerEndsTheHandshakeAtItsTimeOut) {
    auto server = ServerContext("good");
    ASSERT_TRUE(server);
    TMvTlsSessionInfo info;
    std::string error;
    // Only the server starts a handshake and the client never answers, so StartTls must give up
    // after its own 300 ms limit and say so.
    EXPECT_FALSE(StartTls(*Server, *server, 300, info, error));
    EXPECT_EQ(error, "no TLS handshake within 300 ms");
}

TEST_F(TlsTest, PartRecordWaitsWithinTheReadTimeOut) {
    auto server = ServerContext("good");
    ASSERT_TRUE(server);
    TResult r = Handshake(*server, TrustingTestCA());
    ASSERT_TRUE(r.ServerOk) << r.ServerError;
    // The first bytes of a record header, straight on the socket: readable, but no record yet.
    ASSERT_EQ(send(Client->Handle(), "\x17\x03\x03", 3, MSG_NOSIGNAL), 3);
    char buffer[64];
    size_t got = 0;
    // A record header arrives but no record follows. The read must return TimedOut after 300 ms,
    // rather than blocking on the half record or reporting an error.
    EXPECT_EQ(Server->Read(buffer, sizeof buffer, 300, got), TMvReadStatus::TimedOut);
}

TEST_F(TlsTest, PlainTextPeerFailsTheHandshake) {
    auto server = ServerContext("good");
    ASSERT_TRUE(server);
    // Plain text is written before any handshake, so the server reads it where the client's first
    // TLS message should be.
    ASSERT_TRUE(Client->Write("EHLO client\r\n", Timeout));
    TMvTlsSessionInfo info;
    std::string error;
    EXPECT_FALSE(StartTls(*Server, *server, Timeout, info, error));
    EXPECT_EQ(error.rfind("TLS handshake failed: ", 0), 0u) << error;
}

TEST_F(TlsTest, ClientOptionsAreChecked) {
    std::string error;
    EXPECT_FALSE(TMvTlsContext::ForClient({}, error));
    EXPECT_EQ(error, "no server name to check the certificate against");
    // The options are positional here: host name, CA file, then pin, as the error texts show. Each
    // call gets one option wrong.
    EXPECT_FALSE(TMvTlsContext::ForClient({"mail.test", "", "AB:CD"}, error));
    EXPECT_EQ(error, "the pinned fingerprint AB:CD is not a SHA-256 fingerprint (64 hex digits)");
    EXPECT_FALSE(TMvTlsContext::ForClient({"mail.test", "/nonexistent/ca.pem", ""}, error));
    EXPECT_EQ(error.rfind("cannot load the CA file /nonexistent/ca.pem: ", 0), 0u) << error;
}

} // namespace
} // namespace mv
