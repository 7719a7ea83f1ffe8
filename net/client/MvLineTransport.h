// A connection as a login dialogue sees it: lines out and in, and the switch to TLS. The relay
// client's and the collector's jobs speak through it (logging every line), and so do the window's
// login checks (logging nothing, ending at once on a cancel), so that both run the same dialogue.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mv {

class IMvLineTransport {
public:
    virtual ~IMvLineTransport() = default;

    // The next line without its CR LF. A line longer than the reader takes comes back in pieces
    // (LastLineCut tells). A failure throws; what it throws belongs to the transport.
    virtual std::string ReadLine() = 0;
    virtual bool LastLineCut() const = 0;
    // Sends line and CR LF; a log of the dialogue shows maskedForLog instead when it is given.
    virtual void SendLine(std::string_view line, std::string_view maskedForLog) = 0;
    // Switches the connection to TLS as the settings ask, dropping what came before unread;
    // throws when the handshake or the check of the certificate fails.
    virtual void StartTls() = 0;
    virtual bool TlsActive() const = 0;
    // Whether the one who started the dialogue wants it to end.
    virtual bool StopRequested() const = 0;
};

// Reads a whole reply into lines ("250-..." lines up to the "250 ..." one) and returns its first
// line. A reply with a line longer than MaxReplyLine, more than MaxReplyLines lines or more than
// MaxReplyBytes in all raises EMvPeerTooLong.
std::string ReadReplyLines(IMvLineTransport& transport, std::vector<std::string>& lines);

} // namespace mv
