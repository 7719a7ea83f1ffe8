// The login of a POP3 session, one dialogue for the collector's job and the window's check: the
// greeting (with the APOP challenge), STLS as the TLS mode asks, then APOP or USER and PASS. The
// check thereby reports what the job will do.
//
// A password goes in the clear (USER/PASS) only where PlainPasswordAllowed says so, and APOP is
// sent only with the greeting's challenge: a digest without it would be a plain hash of the
// password. The dialogue never says goodbye: the caller does, as it ends.
#pragma once

#include "net/client/MvLineTransport.h"
#include "net/client/MvPOP3Client.h"
#include "net/client/MvTCPClient.h"

#include <string>
#include <string_view>

namespace mv {

// How the login of an opened mailbox came out.
enum class TMvPOP3Login {
    LoggedIn,
    NoTimestamp,  // APOP asked for, but the greeting carries no challenge: nothing sent
    PlainSkipped, // USER/PASS on a connection that is not secured: nothing sent
    Refused       // the server answered -ERR (Reply)
};

struct TMvPOP3LoginResult {
    TMvPOP3Login Login = TMvPOP3Login::Refused;
    std::string Reply;
};

// Whether a POP3 reply line is positive ("+OK").
bool IsPOP3Positive(std::string_view line);

// Reads the greeting and secures the connection as the TLS mode asks (STLS when CAPA offers it);
// an implicit TLS connection is secured before. Returns the greeting, read before any TLS.
// Throws EMvProtocolReplyError when the greeting is negative, EMvUpgradeRefused when the mode
// cannot be met and EMvPeerTooLong for an overlong reply; what the transport throws passes through.
std::string OpenMailbox(IMvLineTransport& transport, const TMvPOP3ClientSettings& settings);

// Logs in to a mailbox OpenMailbox opened; greeting carries the APOP challenge. A refusal is a
// result; what the transport throws passes through.
TMvPOP3LoginResult LogInToMailbox(IMvLineTransport& transport, const TMvPOP3ClientSettings& settings,
                                  const std::string& greeting);

} // namespace mv
