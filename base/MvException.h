// The program's own exception family. Protocol and data errors are raised as one of these and
// caught where the work can go on: a session turns them into a reply, a worker loop logs them.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace mv {

class EMvException : public std::runtime_error {
public:
    explicit EMvException(const std::string& message) : std::runtime_error(message) {}
};

// The client cancelled an authentication exchange ("*").
class EMvAuthAborted : public EMvException {
public:
    EMvAuthAborted() : EMvException("") {}
};

// The credentials were wrong, or could not even be decoded.
class EMvAuthFailed : public EMvException {
public:
    EMvAuthFailed() : EMvException("") {}
};

// A peer answered with a reply code the client did not expect. Carries the code so that callers
// can tell a temporary refusal (4xx) from a permanent one (5xx), and the first reply line as text.
class EMvProtocolReplyError : public EMvException {
public:
    EMvProtocolReplyError(int32_t replyCode, const std::string& firstLine)
        : EMvException(firstLine), ReplyCode(replyCode) {}
    int32_t ReplyCode;
};

} // namespace mv
