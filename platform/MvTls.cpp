/*
 * Adds TLS to an existing TMvConnection with OpenSSL. A context is built once from a server
 * certificate or from client settings. StartTls runs the handshake on the connection's socket
 * through a custom non-blocking BIO, waiting with poll() against one deadline, and on success
 * installs a TTlsTransport, so Read and Write go through SSL_read and SSL_write. A client checks
 * the server certificate against the system's and extra authorities and the host name, or accepts
 * a certificate whose SHA-256 fingerprint matches a pin. The file also makes self-signed
 * certificates and prints fingerprints.
 */
#include "platform/MvTls.h"

#include "platform/MvFiles.h"
#include "platform/MvSocket.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

namespace mv {

namespace {

// Deleters let unique_ptr free each OpenSSL object on every return path.
struct TSslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using TSslPtr = std::unique_ptr<SSL, TSslFree>;
struct TBioFree {
    void operator()(BIO* bio) const { BIO_free_all(bio); }
};
using TBioPtr = std::unique_ptr<BIO, TBioFree>;
struct TX509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using TX509Ptr = std::unique_ptr<X509, TX509Free>;
struct TKeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using TKeyPtr = std::unique_ptr<EVP_PKEY, TKeyFree>;

// The reason of the newest error on this thread's OpenSSL queue, which is emptied.
std::string LibraryError() {
    // ERR_peek_last_error reads the newest entry without removing it. The queue is then emptied so
    // older entries do not end up in the next operation's message.
    unsigned long code = ERR_peek_last_error();
    std::string text;
    if (code != 0) {
        const char* reason = ERR_reason_error_string(code);
        if (reason != nullptr) {
            text = reason;
        } else {
            char buffer[256];
            ERR_error_string_n(code, buffer, sizeof buffer);
            text = buffer;
        }
    }
    ERR_clear_error();
    return text.empty() ? "unknown TLS library error" : text;
}

// ---- the socket under TLS ----

// A socket BIO that never blocks and never raises SIGPIPE: the connection's poll() does the
// waiting with its time-outs, and a peer gone away is an error, not a signal.
int BioWrite(BIO* bio, const char* data, int length) {
    // Cleared first, so a retry flag left from an earlier call does not make OpenSSL treat a real
    // error as "try again".
    BIO_clear_retry_flags(bio);
    // StartTls stores the descriptor itself in the BIO's data pointer; the pointer is not an
    // address of anything.
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
    ssize_t n;
    do {
        n = send(fd, data, static_cast<size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        BIO_set_retry_write(bio);
    return static_cast<int>(n);
}

int BioRead(BIO* bio, char* buffer, int length) {
    BIO_clear_retry_flags(bio);
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
    ssize_t n;
    do {
        n = recv(fd, buffer, static_cast<size_t>(length), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        BIO_set_retry_read(bio);
    return static_cast<int>(n);
}

// Flush succeeds because writes go straight to the socket; every other control command answers 0.
long BioControl(BIO*, int command, long, void*) {
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

// Marks the BIO ready at once; its descriptor arrives later through BIO_set_data.
int BioCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

const BIO_METHOD* SocketMethod() {
    // Built on first use under static initialisation and kept for the life of the process; the
    // type combines a new index with the source/sink flag.
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "mv socket");
        BIO_meth_set_write(m, BioWrite);
        BIO_meth_set_read(m, BioRead);
        BIO_meth_set_ctrl(m, BioControl);
        BIO_meth_set_create(m, BioCreate);
        return m;
    }();
    return method;
}

// Owns the SSL object. Receive and Send ignore their fd argument because the BIO already holds it.
// Failure maps OpenSSL's results onto the errno convention of TMvTransport and records in FWait
// which direction the next poll must watch.
class TTlsTransport final : public TMvTransport {
public:
    explicit TTlsTransport(TSslPtr ssl) : FSsl(std::move(ssl)) {}
    ~TTlsTransport() override {
        // One try at a polite close_notify; a peer that does not take it at once does not get it.
        if (!FBroken)
            SSL_shutdown(FSsl.get());
        ERR_clear_error();
    }

    ssize_t Receive(int, char* buffer, size_t length) override {
        // Emptied first so that SSL_get_error in Failure judges this call alone.
        ERR_clear_error();
        // SSL_read takes an int, so larger buffers are capped at INT_MAX and the caller simply
        // gets a shorter read.
        int n = SSL_read(FSsl.get(), buffer, static_cast<int>(std::min<size_t>(length, INT_MAX)));
        return n > 0 ? n : Failure(n);
    }
    ssize_t Send(int, const char* data, size_t length) override {
        ERR_clear_error();
        int n = SSL_write(FSsl.get(), data, static_cast<int>(std::min<size_t>(length, INT_MAX)));
        return n > 0 ? n : Failure(n);
    }
    // SSL_pending counts decrypted bytes already held, which a poll() on the socket cannot see.
    bool HasPending() const override { return SSL_pending(FSsl.get()) > 0; }
    short WaitFor(short) const override { return FWait; }

private:
    ssize_t Failure(int result) {
        switch (SSL_get_error(FSsl.get(), result)) {
        // A Send may need POLLIN and a Receive may need POLLOUT, so FWait follows the library's
        // answer rather than the caller's direction.
        case SSL_ERROR_WANT_READ:
            FWait = POLLIN;
            errno = EAGAIN;
            return -1;
        case SSL_ERROR_WANT_WRITE:
            FWait = POLLOUT;
            errno = EAGAIN;
            return -1;
        // The peer's close_notify is reported like a TCP close.
        case SSL_ERROR_ZERO_RETURN:
            return 0;
        case SSL_ERROR_SYSCALL:
            FBroken = true;
            // A leftover 0 or EAGAIN would make the caller see no error, or wait again, so both
            // become EIO.
            if (errno == 0 || errno == EAGAIN)
                errno = EIO;
            ERR_clear_error();
            return -1;
        // Any other library or protocol error empties the queue and reports EPROTO.
        default:
            FBroken = true;
            errno = EPROTO;
            ERR_clear_error();
            return -1;
        }
    }

    TSslPtr FSsl;
    short FWait = POLLIN;
    bool FBroken = false;
};

// ---- certificate checks ----

std::string HexFingerprint(X509* certificate, bool colons) {
    // SHA-256 of the DER certificate in upper-case hex: 64 digits without colons, the form
    // VerifyCallback compares with the pin, or 95 characters with colons (32 pairs, 31 colons) for
    // display. Empty when hashing fails.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(certificate, EVP_sha256(), digest, &length) != 1)
        return {};
    static const char Hex[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        if (colons && i > 0)
            text += ':';
        text += Hex[digest[i] >> 4];
        text += Hex[digest[i] & 15];
    }
    return text;
}

// A pin as 64 upper-case hex digits; empty when it is not a SHA-256 fingerprint.
std::string NormalisedPin(const std::string& pin) {
    // Drops ':' and ' ' separators and upper-cases, so "ab:cd..." and "ABCD..." compare equal. Any
    // other character rejects the whole pin.
    std::string hex;
    for (char c : pin) {
        if (c == ':' || c == ' ')
            continue;
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return {};
        hex += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // Only exactly 64 digits are kept, so a 40-digit SHA-1 fingerprint becomes empty.
    return hex.size() == 64 ? hex : std::string();
}

bool IsIpAddress(const std::string& host) {
    in_addr v4{};
    in6_addr v6{};
    // IPv6 literals count as well, so StartTls checks them as certificate IP entries instead of
    // sending them as names.
    return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

std::string TimeText(const ASN1_TIME* time) {
    TBioPtr bio(BIO_new(BIO_s_mem()));
    // Gives "?" when the time is missing or printing fails.
    if (!bio || time == nullptr || ASN1_TIME_print(bio.get(), time) != 1)
        return "?";
    char* data = nullptr;
    long length = BIO_get_mem_data(bio.get(), &data);
    // The memory BIO's text is not NUL-terminated, so the length it reports is used.
    return std::string(data, static_cast<size_t>(length));
}

std::string NameText(const X509_NAME* name) {
    TBioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || name == nullptr || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0)
        return "?";
    char* data = nullptr;
    long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(length));
}

// What the verification of one handshake found, kept on the SSL for the callback.
struct TVerifyState {
    std::string Pin;
    std::string HostName;
    // Holds the first failure only; later callback calls for other chain positions leave it as it
    // is.
    int Error = X509_V_OK;
    // The validity date for the two time errors, the issuer name for the others.
    std::string Detail;
};

// Tells a person what is wrong with the certificate, in words they may know from a browser.
std::string VerifyFailureText(const TVerifyState& state) {
    // Gathers the chain errors that a self-signed or privately issued certificate produces under
    // "unknown issuer"; other codes use OpenSSL's own text.
    std::string reason;
    switch (state.Error) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
        reason = "expired (not valid after " + state.Detail + ")";
        break;
    case X509_V_ERR_CERT_NOT_YET_VALID:
        reason = "not yet valid (not valid before " + state.Detail + ")";
        break;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        reason = "wrong name (the certificate is not for " + state.HostName + ")";
        break;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
        reason = "unknown issuer (" + state.Detail + " is not a trusted certificate authority)";
        break;
    default:
        reason = X509_verify_cert_error_string(state.Error);
        break;
    }
    return "certificate verification failed: " + reason;
}

// OpenSSL calls this for each certificate in the chain. When the certificate being verified
// matches the pin, every call returns 1 whatever the chain check found, so a pinned self-signed
// certificate passes. Otherwise OpenSSL's verdict stands and the first failure is recorded for the
// message.
int VerifyCallback(int preverified, X509_STORE_CTX* store) {
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* state = ssl != nullptr ? static_cast<TVerifyState*>(SSL_get_app_data(ssl)) : nullptr;
    // With no state attached, which is the case once StartTls has cleared it, OpenSSL's verdict
    // stands unchanged.
    if (state == nullptr)
        return preverified;
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    if (!state->Pin.empty() && leaf != nullptr && HexFingerprint(leaf, false) == state->Pin)
        return 1;
    if (!preverified && state->Error == X509_V_OK) {
        state->Error = X509_STORE_CTX_get_error(store);
        X509* current = X509_STORE_CTX_get_current_cert(store);
        if (current == nullptr)
            current = leaf;
        if (current != nullptr) {
            if (state->Error == X509_V_ERR_CERT_HAS_EXPIRED)
                state->Detail = TimeText(X509_get0_notAfter(current));
            else if (state->Error == X509_V_ERR_CERT_NOT_YET_VALID)
                state->Detail = TimeText(X509_get0_notBefore(current));
            else
                state->Detail = NameText(X509_get_issuer_name(current));
        }
    }
    return preverified;
}

// ---- handshake ----

int MillisecondsUntil(std::chrono::steady_clock::time_point deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<int64_t>(0, left.count()));
}

// Waits for events on fd until deadline; false when the time is up or the socket failed.
bool WaitUntil(int fd, short events, std::chrono::steady_clock::time_point deadline, bool& timedOut) {
    // A poll that times out loops back, and only the deadline check reports the time-out. For
    // example, with 30 ms left it polls for 30 ms, then left is 0 and timedOut is set. EINTR also
    // loops with the time that is left.
    for (;;) {
        int left = MillisecondsUntil(deadline);
        if (left == 0) {
            timedOut = true;
            return false;
        }
        pollfd p{fd, events, 0};
        int r = poll(&p, 1, left);
        if (r < 0 && errno == EINTR)
            continue;
        if (r == 0)
            continue; // the loop's deadline check ends it
        // Returns true even for POLLERR or POLLHUP; the next SSL_do_handshake then reports the
        // failure.
        return r > 0;
    }
}

std::string HandshakeFailureText(SSL* ssl, int result, const TVerifyState& state) {
    // A recorded verification failure comes first, because OpenSSL's own error for it says only
    // that verification failed.
    if (state.Error != X509_V_OK) {
        ERR_clear_error();
        return VerifyFailureText(state);
    }
    int error = SSL_get_error(ssl, result);
    // A syscall error with an empty queue is a socket problem. StartTls zeroes errno before each
    // try, so errno still 0 is reported as the peer closing.
    if (error == SSL_ERROR_SYSCALL && ERR_peek_last_error() == 0) {
        int code = errno;
        return code == 0 ? "the peer closed the connection during the TLS handshake"
                         : "TLS handshake failed: " + SystemErrorText(code);
    }
    return "TLS handshake failed: " + LibraryError();
}

std::string DurationText(int timeoutMs) {
    timeoutMs = std::max(timeoutMs, 0);
    // Whole seconds when exact: 30000 gives "30 seconds", 2500 gives "2500 ms", and 0 gives "0
    // ms".
    return timeoutMs % 1000 == 0 && timeoutMs > 0 ? std::to_string(timeoutMs / 1000) + " seconds"
                                                  : std::to_string(timeoutMs) + " ms";
}

void SetCommonOptions(SSL_CTX* context) {
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    // IGNORE_UNEXPECTED_EOF makes a peer that closes the socket without close_notify read as a
    // normal close rather than an error.
    SSL_CTX_set_options(context, SSL_OP_NO_COMPRESSION | SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Writes may end part-way (the connection loops) and repeat from a buffer that has moved.
    SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

} // namespace

// ---- contexts ----

TMvTlsContext::TMvTlsContext(ssl_ctx_st* context, bool server, TMvTlsClientOptions clientOptions)
    : FContext(context), FServer(server), FClientOptions(std::move(clientOptions)) {}

TMvTlsContext::~TMvTlsContext() {
    SSL_CTX_free(FContext);
}

// Refuses a key file readable by group or others and names its mode; for example, a 0644 key gives
// "(mode 0644)". Only the mode bits are checked, not the owner.
bool KeyFilePrivate(const std::string& keyFile, std::string& errorText) {
    struct stat st {};
    if (stat(keyFile.c_str(), &st) != 0) {
        errorText = "cannot read the key file " + keyFile + ": " + SystemErrorText(errno);
        return false;
    }
    if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        errorText = "the key file " + keyFile + " can be read by group or others (mode " + mode +
                    "); allow its owner only: chmod 600 " + keyFile;
        return false;
    }
    return true;
}

std::shared_ptr<TMvTlsContext> TMvTlsContext::ForServer(const std::string& certificateFile,
                                                        const std::string& keyFile, std::string& errorText) {
    // The key's permissions are checked before any TLS object is made.
    if (!KeyFilePrivate(keyFile, errorText))
        return nullptr;
    ERR_clear_error();
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (context == nullptr) {
        errorText = "cannot set up TLS: " + LibraryError();
        return nullptr;
    }
    // Wrapped right after SSL_CTX_new, so the destructor frees the context on every later failure
    // return.
    std::shared_ptr<TMvTlsContext> result(new TMvTlsContext(context, true, {}));
    SetCommonOptions(context);
    // No ticket key rotation, so no tickets; no session cache either: each session is a handshake.
    SSL_CTX_set_options(context, SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(context, 0);
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    if (SSL_CTX_use_certificate_chain_file(context, certificateFile.c_str()) != 1) {
        errorText = "cannot load the certificate file " + certificateFile + ": " + LibraryError();
        return nullptr;
    }
    if (SSL_CTX_use_PrivateKey_file(context, keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(context) != 1) {
        // Peeked before LibraryError empties the queue, to tell a key that does not match the
        // certificate apart from one that cannot be loaded.
        const bool mismatch = ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH;
        errorText =
            mismatch ? "the key file " + keyFile + " does not belong to the certificate in " + certificateFile
                     : "cannot load the key file " + keyFile + ": " + LibraryError();
        ERR_clear_error();
        return nullptr;
    }
    return result;
}

std::shared_ptr<TMvTlsContext> TMvTlsContext::ForClient(const TMvTlsClientOptions& options,
                                                        std::string& errorText) {
    TMvTlsClientOptions normalised = options;
    // A pin is normalised first, and one that is not 64 hex digits is rejected.
    if (!options.PinnedSha256.empty()) {
        normalised.PinnedSha256 = NormalisedPin(options.PinnedSha256);
        if (normalised.PinnedSha256.empty()) {
            errorText = "the pinned fingerprint " + options.PinnedSha256 +
                        " is not a SHA-256 fingerprint (64 hex digits)";
            return nullptr;
        }
    }
    // A client needs a host name or a pin; with a pin alone, no name is checked.
    if (normalised.HostName.empty() && normalised.PinnedSha256.empty()) {
        errorText = "no server name to check the certificate against";
        return nullptr;
    }
    ERR_clear_error();
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (context == nullptr) {
        errorText = "cannot set up TLS: " + LibraryError();
        return nullptr;
    }
    std::shared_ptr<TMvTlsContext> result(new TMvTlsContext(context, false, normalised));
    SetCommonOptions(context);
    if (SSL_CTX_set_default_verify_paths(context) != 1) {
        errorText = "cannot load the system's certificate authorities: " + LibraryError();
        return nullptr;
    }
    if (!options.ExtraCAFile.empty() &&
        SSL_CTX_load_verify_locations(context, options.ExtraCAFile.c_str(), nullptr) != 1) {
        errorText = "cannot load the CA file " + options.ExtraCAFile + ": " + LibraryError();
        return nullptr;
    }
    // SSL_VERIFY_PEER makes a failed check end the handshake unless VerifyCallback accepted the
    // pinned certificate.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, VerifyCallback);
    return result;
}

// ---- handshake ----

bool StartTls(TMvConnection& connection, const TMvTlsContext& context, int timeoutMs, TMvTlsSessionInfo& info,
              std::string& errorText) {
    // One BIO serves both directions through SSL_set_bio, so freeing the SSL also frees the BIO. A
    // server sets no verify state; a client puts the pin and host name into a TVerifyState that
    // lives on this stack frame.
    ERR_clear_error();
    const int fd = connection.Handle();
    TSslPtr ssl(SSL_new(context.Native()));
    BIO* bio = ssl ? BIO_new(SocketMethod()) : nullptr;
    if (bio == nullptr) {
        errorText = "cannot set up TLS: " + LibraryError();
        return false;
    }
    // The descriptor travels as an integer in the data pointer, and BioRead and BioWrite turn it
    // back.
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
    SSL_set_bio(ssl.get(), bio, bio);

    TVerifyState state;
    if (context.IsServer()) {
        SSL_set_accept_state(ssl.get());
    } else {
        const TMvTlsClientOptions& options = context.ClientOptions();
        state.Pin = options.PinnedSha256;
        state.HostName = options.HostName;
        SSL_set_connect_state(ssl.get());
        if (!options.HostName.empty()) {
            bool address = IsIpAddress(options.HostName);
            // IP literals are matched against the certificate's IP entries and are not sent as
            // SNI, since SNI carries names only. Names are sent as SNI and checked by
            // SSL_set1_host.
            bool ok = address ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()),
                                                              options.HostName.c_str()) == 1
                              : SSL_set_tlsext_host_name(ssl.get(), options.HostName.c_str()) == 1 &&
                                    SSL_set1_host(ssl.get(), options.HostName.c_str()) == 1;
            if (!ok) {
                errorText = "cannot use " + options.HostName + " as the server's name: " + LibraryError();
                return false;
            }
        }
        SSL_set_app_data(ssl.get(), &state);
    }

    // One deadline covers the whole handshake, however many round trips it takes. A negative
    // timeoutMs counts as 0, so the first wait times out.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    for (;;) {
        ERR_clear_error();
        // Zeroed so that a syscall error with no errno set is read in HandshakeFailureText as the
        // peer closing.
        errno = 0;
        int result = SSL_do_handshake(ssl.get());
        if (result == 1)
            break;
        int error = SSL_get_error(ssl.get(), result);
        // Tested on each round, so a Shutdown from another thread ends the handshake: shutdown()
        // wakes the poll, and this test catches it on the next pass.
        if ((error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) || connection.IsShutDown()) {
            errorText = connection.IsShutDown() ? "the connection was closed during the TLS handshake"
                                                : HandshakeFailureText(ssl.get(), result, state);
            return false;
        }
        bool timedOut = false;
        if (!WaitUntil(fd, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, timedOut)) {
            ERR_clear_error();
            errorText = timedOut ? "no TLS handshake within " + DurationText(timeoutMs)
                                 : "TLS handshake failed: " + SystemErrorText(errno);
            return false;
        }
    }
    // The state is local to this function; clearing the pointer keeps later verifications from
    // reaching it.
    SSL_set_app_data(ssl.get(), nullptr);
    info.Version = SSL_get_version(ssl.get());
    info.Cipher = SSL_get_cipher_name(ssl.get());
    // From here on the connection's Read and Write go through TLS, and the transport owns the SSL
    // object and its BIO.
    connection.SetTransport(std::make_unique<TTlsTransport>(std::move(ssl)));
    return true;
}

// ---- certificates ----

bool MakeSelfSignedCertificate(const std::string& domain, const std::string& certificateFile,
                               const std::string& keyFile, std::string& errorText) {
    ERR_clear_error();
    auto fail = [&](const std::string& what) {
        errorText = "cannot make a self-signed certificate: " + what;
        return false;
    };
    // Makes a P-256 key and a version 3 certificate (field value 2) with subject and issuer both
    // CN=domain, valid from an hour ago for 3650 days. The certificate also gets a subjectAltName
    // of IP or DNS type matching domain, which is where clients look for the name.
    TKeyPtr key(EVP_EC_gen("P-256"));
    TX509Ptr certificate(X509_new());
    if (!key || !certificate)
        return fail(LibraryError());
    X509* x = certificate.get();
    X509_set_version(x, 2);
    BIGNUM* serial = BN_new();
    // 63 random bits keep the serial positive and within 8 bytes.
    bool serialSet = serial != nullptr && BN_rand(serial, 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
                     BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(x)) != nullptr;
    BN_free(serial);
    if (!serialSet)
        return fail(LibraryError());
    // An hour back, so a peer whose clock is a little behind accepts it at once.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_time_adj_ex(X509_getm_notAfter(x), 3650, 0, nullptr);
    X509_set_pubkey(x, key.get());
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(domain.c_str()), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    // The certificate is both its own issuer and subject, so the "hash" subject key identifier is
    // computed from x itself.
    X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
    const std::string altName = (IsIpAddress(domain) ? "IP:" : "DNS:") + domain;
    const std::pair<int, const char*> extensions[] = {{NID_subject_alt_name, altName.c_str()},
                                                      {NID_basic_constraints, "critical,CA:FALSE"},
                                                      {NID_ext_key_usage, "serverAuth"},
                                                      {NID_subject_key_identifier, "hash"}};
    for (const auto& [nid, value] : extensions) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
        if (extension == nullptr)
            return fail(LibraryError());
        X509_add_ext(x, extension, -1);
        X509_EXTENSION_free(extension);
    }
    if (X509_sign(x, key.get(), EVP_sha256()) == 0)
        return fail(LibraryError());

    TBioPtr keyPem(BIO_new(BIO_s_mem())), certificatePem(BIO_new(BIO_s_mem()));
    if (!keyPem || !certificatePem ||
        PEM_write_bio_PrivateKey(keyPem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
        PEM_write_bio_X509(certificatePem.get(), x) != 1)
        return fail(LibraryError());
    auto text = [](BIO* bio) {
        char* data = nullptr;
        long length = BIO_get_mem_data(bio, &data);
        return std::string(data, static_cast<size_t>(length));
    };
    int error = 0;
    // The key is written with mode 0600 before the certificate with 0644.
    if (!ReplaceFileDurably(keyFile, text(keyPem.get()), 0600, error))
        return fail(keyFile + ": " + SystemErrorText(error));
    if (!ReplaceFileDurably(certificateFile, text(certificatePem.get()), 0644, error))
        return fail(certificateFile + ": " + SystemErrorText(error));
    return true;
}

// Reads the first PEM certificate in the file and returns its colon-separated SHA-256 fingerprint.
// This is the form a client can give as a pin, since NormalisedPin drops the colons.
std::string CertificateFingerprint(const std::string& certificateFile, std::string& errorText) {
    ERR_clear_error();
    TBioPtr file(BIO_new_file(certificateFile.c_str(), "r"));
    TX509Ptr certificate(file ? PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!certificate) {
        errorText = "cannot read a certificate from " + certificateFile + ": " + LibraryError();
        return {};
    }
    return HexFingerprint(certificate.get(), true);
}

} // namespace mv
