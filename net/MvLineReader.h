// Lines and dot-terminated bodies as both ends of a mail dialogue read them: the servers read
// commands and SMTP message data, the clients read replies and POP3 messages, all through this.
//
// Line ends, one rule for every reader: only CR LF ends a line. A bare LF or a bare CR is a byte
// of the line it stands in; it never ends a line or begins one, so it can never make the end line
// of a body either. A body reader notes data that holds one and leaves the verdict to its caller:
// the SMTP server refuses such a message, the POP3 collector stores each bare line end as CR LF
// (TMvBareLineEnds::MakeCrLf), so that whatever reads the stored file later finds the same lines
// and the same end as this reader did.
//
// Lines: a line whose CR LF begins within its first MaxLine bytes comes back whole; a longer one
// comes back in pieces of MaxLine bytes, each marked as cut, and the rest as a line of its own. A
// CR LF is never cut in two: a CR as the last byte of a full piece waits for the next byte.
// Bodies: data up to a line holding only "." (which may be the very first line), passed on in
// transfer form: stuffed periods stay doubled, as the stores keep them.
//
// Bytes are read in blocks (LineStep for lines, BodyStep for bodies), never one at a time, and a
// line in the buffer costs no copy of the bytes behind it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mv {

// Where a reader's bytes come from: a connection, with its owner's rules for time-outs and stops.
class IMvByteSource {
public:
    virtual ~IMvByteSource() = default;
    // Reads at most room (> 0) bytes into buffer and returns how many, at least one. Throws when
    // none come (time-out, lost connection).
    virtual size_t Receive(char* buffer, size_t room) = 0;
    // Whether a line reader should give up instead of waiting for more; asked before each wait.
    virtual bool StopRequested() const = 0;
};

// What a body reader does with bare line ends: pass them on as they came (the caller refuses the
// data) or turn each into CR LF.
enum class TMvBareLineEnds { Keep, MakeCrLf };

// Receives body data as the reader finds it, in pieces of any size.
using TMvBodySink = std::function<void(std::string_view)>;

// One body in transfer form, fed in pieces as they arrive.
class TMvDotBody {
public:
    // maxSize: data bytes allowed, 0 for no limit. Past it the data is still read to its end line,
    // so the dialogue stays in step, but no more of it reaches the sink.
    explicit TMvDotBody(TMvBareLineEnds bareLineEnds, uint64_t maxSize = 0)
        : FBareLineEnds(bareLineEnds), FMaxSize(maxSize) {}

    // Takes bytes from input up to and including the end line and hands the data among them to
    // sink; returns how many it took. Bytes that may still turn out to be a line end or the end
    // line are left for the next call with more input behind them.
    size_t Feed(std::string_view input, const TMvBodySink& sink);

    bool Complete() const { return FComplete; }
    // Whether the data held a bare CR or LF (with Keep, passed on as it came).
    bool SawBareLineEnd() const { return FSawBareLineEnd; }
    // Whether the data went past maxSize.
    bool TooBig() const { return FTooBig; }

private:
    // Where the next byte stands: at a line start after CR LF (or the body's start), at the start
    // of a piece after a bare line end, or inside a line.
    enum class TStart { Real, Bare, Inside };

    // The bytes [from, to) of input, which hold a bare line end or follow one, in stored form.
    void Rewrite(std::string_view input, size_t from, size_t to, const TMvBodySink& sink);
    void Emit(std::string_view data, const TMvBodySink& sink);

    TMvBareLineEnds FBareLineEnds;
    uint64_t FMaxSize;
    uint64_t FSize = 0;
    TStart FStart = TStart::Real;
    bool FComplete = false;
    bool FSawBareLineEnd = false;
    bool FTooBig = false;
};

// Reads lines and bodies from a source through one buffer; what one read returns beyond the line
// or body asked for stays for the next.
class TMvLineReader {
public:
    static constexpr size_t MaxLine = 8192;
    static constexpr size_t LineStep = 1024;
    static constexpr size_t BodyStep = 64 * 1024;

    explicit TMvLineReader(IMvByteSource& source) : FSource(source) {}
    TMvLineReader(const TMvLineReader&) = delete;
    TMvLineReader& operator=(const TMvLineReader&) = delete;

    // The next line without its CR LF, or nothing when the source asks to stop before a line is
    // complete. Throws what the source throws.
    std::optional<std::string> ReadLine();
    // Whether the last line was a piece of a longer one.
    bool LastLineCut() const { return FLastLineCut; }

    // Feeds what is buffered to body; true once its end line has been taken.
    bool TakeBody(TMvDotBody& body, const TMvBodySink& sink);
    // Reads the whole body, waiting for more as long as it takes.
    void ReadBody(TMvDotBody& body, const TMvBodySink& sink);
    // One read of at most room more bytes into the buffer.
    void Fill(size_t room);

    // Bytes received and not taken yet.
    std::string_view Buffered() const { return std::string_view(FBuffer).substr(FHead); }
    // Drops the bytes received and not taken yet and returns how many there were. A switch to TLS
    // calls it: what came in plain text before the handshake must never pass for protected input.
    size_t DiscardBuffered();

private:
    void Consume(size_t count);

    IMvByteSource& FSource;
    std::string FBuffer;
    size_t FHead = 0; // bytes of FBuffer already taken
    // Where one read lands before it is appended to FBuffer; not zeroed, not shrunk.
    std::unique_ptr<char[]> FChunk;
    size_t FChunkSize = 0;
    bool FLastLineCut = false;
};

} // namespace mv
