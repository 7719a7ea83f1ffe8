// The start of a relay session, one dialogue for the relay client's job and the window's check:
// the greeting, EHLO (HELO for a relay without it), STARTTLS as the TLS mode asks and EHLO again,
// then the login by the strongest mechanism the relay announces that this client knows (CRAM-MD5,
// then PLAIN, then LOGIN). The check thereby reports what the job will do.
//
// What the job relies on: only a wrong login (535) or a connection less safe than the mode asks
// ends the session. A relay that offers no known mechanism, or whose mechanism fails in any other
// way, is used without a login (after HELO when the exchange broke off), and refusals follow at
// MAIL if the relay needs one. A password goes in the clear (PLAIN, LOGIN) only where
// PlainPasswordAllowed says so. The dialogue never says goodbye: the caller does, as it ends.
#pragma once

#include "base/MvException.h"
#include "net/client/MvLineTransport.h"
#include "net/client/MvSMTPClient.h"
#include "net/client/MvTCPClient.h"

#include <string>
#include <string_view>
#include <vector>

namespace mv {

// The relay refused the login (535): it will take no message in this session.
class EMvLoginRefused : public EMvException {
public:
    using EMvException::EMvException;
};

// How the login of a greeted relay session came out; the session goes on in every case.
enum class TMvSMTPLogin {
    NotAsked,     // the settings ask for no login
    LoggedIn,     // the relay took it (235)
    NoMechanism,  // the relay announces no mechanism this client knows (or took HELO only)
    PlainSkipped, // only PLAIN or LOGIN, and the connection is not secured
    BadChallenge, // the CRAM-MD5 challenge was no base64: cancelled, then HELO
    NotTaken      // the exchange ended other than with 235 or 535 (after a broken one, HELO)
};

struct TMvSMTPGreeting {
    TMvSMTPLogin Login = TMvSMTPLogin::NotAsked;
    // The relay's reply behind BadChallenge and NotTaken.
    std::string Reply;
    // Mechanism names (upper case) the relay announced in its last EHLO reply.
    std::vector<std::string> Mechanisms;
};

// The code of an SMTP reply line; -1 when it does not begin with three digits.
int SMTPReplyCode(std::string_view line);
// Whether an EHLO reply announces the extension keyword (letter case ignored).
bool HasSMTPExtension(const std::vector<std::string>& ehloReply, std::string_view keyword);

// Runs the dialogue up to a greeted, perhaps logged-in session; an implicit TLS connection is
// secured before. Throws EMvProtocolReplyError when the relay refuses the greeting or HELO,
// EMvLoginRefused for a wrong login, EMvUpgradeRefused when the TLS mode cannot be met and
// EMvPeerTooLong for an overlong reply; what the transport throws passes through.
TMvSMTPGreeting GreetRelay(IMvLineTransport& transport, const TMvSMTPClientSettings& settings,
                           const std::string& ehloName);

} // namespace mv
