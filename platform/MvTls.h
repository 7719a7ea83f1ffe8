// TLS for the servers and the clients, through OpenSSL: a context per side, one call that runs the
// handshake on a live connection and switches its transport, and the self-signed certificate a
// server makes for itself when it has none.
//
// Settings for 2026: TLS 1.2 and 1.3 only, the library's default ciphers, no compression; the
// servers issue no session tickets (there is no ticket key rotation).
//
// Usage, client side (STARTTLS after the peer's "220 ready", or at once for implicit TLS):
//
//     TMvTlsClientOptions options;
//     options.HostName = "smtp.provider.example";   // SNI and the name the certificate must carry
//     auto context = TMvTlsContext::ForClient(options, errorText);   // once per relay
//     TMvTlsSessionInfo info;
//     if (!context || !StartTls(*connection, *context, 60000, info, errorText))
//         ... log errorText and drop the connection ...
//     ... log info.Version and info.Cipher; connection->Read/Write now go through TLS ...
//
// Server side: TMvTlsContext::ForServer(certificateFile, keyFile, errorText) once, then StartTls on
// each session that asks for it.
#pragma once

#include <memory>
#include <string>

struct ssl_ctx_st;

namespace mv {

class TMvConnection;

// How a client checks the server it talks to.
struct TMvTlsClientOptions {
    // The server's name: sent as SNI and matched against the certificate. Needed unless a
    // fingerprint is pinned (an IP address works too; it is then matched as an address).
    std::string HostName;
    // A PEM file of certificate authorities trusted besides the system's (optional).
    std::string ExtraCAFile;
    // The SHA-256 fingerprint of the server's own certificate, hex with or without colons, any
    // case (optional). A certificate with this fingerprint is accepted whatever its issuer, name
    // or dates: the case of a provider with a private certificate. Any other certificate is
    // checked as usual.
    std::string PinnedSha256;
};

// One side's TLS settings, shared by any number of connections and threads.
class TMvTlsContext {
public:
    // A server's context from a PEM certificate chain (the server's certificate first) and a PEM
    // private key. nullptr and a reason a person understands in errorText when a file cannot be
    // read, the key does not fit the certificate, or the key file can be read by group or others.
    static std::shared_ptr<TMvTlsContext> ForServer(const std::string& certificateFile,
                                                    const std::string& keyFile, std::string& errorText);
    // A client's context: the system's certificate authorities (plus options.ExtraCAFile), host
    // name verification and SNI. nullptr with errorText when the extra CA file cannot be loaded
    // or neither a host name nor a pin is given.
    static std::shared_ptr<TMvTlsContext> ForClient(const TMvTlsClientOptions& options,
                                                    std::string& errorText);

    ~TMvTlsContext();
    TMvTlsContext(const TMvTlsContext&) = delete;
    TMvTlsContext& operator=(const TMvTlsContext&) = delete;

    bool IsServer() const { return FServer; }
    const TMvTlsClientOptions& ClientOptions() const { return FClientOptions; }
    ssl_ctx_st* Native() const { return FContext; }

private:
    TMvTlsContext(ssl_ctx_st* context, bool server, TMvTlsClientOptions clientOptions);

    ssl_ctx_st* FContext;
    bool FServer;
    TMvTlsClientOptions FClientOptions;
};

// What a finished handshake agreed on, for the session's log line.
struct TMvTlsSessionInfo {
    std::string Version; // "TLSv1.3"
    std::string Cipher;  // "TLS_AES_256_GCM_SHA384"
};

// Runs the TLS handshake on connection as the context's side, within timeoutMs in all, and on
// success makes the connection read and write through TLS from then on. Bytes the peer sent
// before the handshake must have been taken from the connection (or dropped) by the caller.
// On failure returns false with errorText, e.g. "certificate verification failed: expired
// (not valid after Jan  1 00:00:00 2020 GMT)", "... wrong name ...", "... unknown issuer ...",
// "no TLS handshake within 30 seconds" or the library's reason; the connection is then of no
// further use and should be closed without another word.
bool StartTls(TMvConnection& connection, const TMvTlsContext& context, int timeoutMs, TMvTlsSessionInfo& info,
              std::string& errorText);

// Makes a self-signed certificate for domain (subject CN and subjectAltName DNS:domain, ten years)
// with a new private key, and writes both durably: the key with mode 0600, the certificate 0644.
// False with errorText when that fails.
bool MakeSelfSignedCertificate(const std::string& domain, const std::string& certificateFile,
                               const std::string& keyFile, std::string& errorText);

// The SHA-256 fingerprint of the first certificate in a PEM file, as "AB:CD:...", the form a
// client's pin takes. Empty with errorText when the file holds none.
std::string CertificateFingerprint(const std::string& certificateFile, std::string& errorText);

// Whether a key file may be used: readable by its owner only. False with a reason otherwise.
bool KeyFilePrivate(const std::string& keyFile, std::string& errorText);

} // namespace mv
