#include "net/MvLineReader.h"

#include <algorithm>
#include <cstring>

namespace mv {

// ---- bodies ----

size_t TMvDotBody::Feed(std::string_view input, const TMvBodySink& sink) {
    const char* bytes = input.data();
    const size_t size = input.size();
    size_t pos = 0;
    size_t run = 0; // the start of bytes passed on as they came, not handed over yet
    while (pos < size && !FComplete) {
        if (FStart == TStart::Real && bytes[pos] == '.') {
            const size_t available = size - pos;
            if (available >= 3 && bytes[pos + 1] == '\r' && bytes[pos + 2] == '\n') {
                Emit(input.substr(run, pos - run), sink);
                FComplete = true;
                return pos + 3; // what follows is the next command or reply
            }
            if (available == 1 || (available == 2 && bytes[pos + 1] == '\r'))
                break; // may still become the end line
        }
        size_t next, contentEnd;
        bool bare;
        TStart after;
        if (const void* found = std::memchr(bytes + pos, '\n', size - pos)) {
            const size_t lf = static_cast<size_t>(static_cast<const char*>(found) - bytes);
            const bool crlf = lf > pos && bytes[lf - 1] == '\r';
            contentEnd = crlf ? lf - 1 : lf;
            next = lf + 1;
            bare = !crlf;
            after = crlf ? TStart::Real : TStart::Bare;
        } else {
            // Part of a line: a CR at the very end may be the first half of its line end.
            contentEnd = bytes[size - 1] == '\r' ? size - 1 : size;
            next = contentEnd;
            bare = false;
            after = TStart::Inside;
            if (next == pos)
                break;
        }
        if (bare || std::memchr(bytes + pos, '\r', contentEnd - pos) != nullptr) {
            bare = true;
            FSawBareLineEnd = true;
        }
        if (FBareLineEnds == TMvBareLineEnds::MakeCrLf &&
            (bare || (FStart == TStart::Bare && bytes[pos] == '.'))) {
            Emit(input.substr(run, pos - run), sink);
            Rewrite(input, pos, next, sink);
            run = next;
        } else {
            FStart = after;
        }
        pos = next;
    }
    Emit(input.substr(run, pos - run), sink);
    return pos;
}

// Every bare line end becomes CR LF. The piece after one did not begin a line for the sender, so
// a period there was not doubled by it: it is doubled here, or the stored form would lose it or
// read it as the end line. At a real line start a period followed by a bare line end is doubled
// for the same reason.
void TMvDotBody::Rewrite(std::string_view input, size_t from, size_t to, const TMvBodySink& sink) {
    const char* bytes = input.data();
    std::string out;
    out.reserve(to - from + 16);
    size_t i = from;
    if (FStart == TStart::Real && bytes[i] == '.') {
        // Feed kept back "." and ".\r" at a line's end, so the byte after the period is here.
        const bool bareNext = bytes[i + 1] == '\n' || (bytes[i + 1] == '\r' && bytes[i + 2] != '\n');
        out += bareNext ? ".." : ".";
        FStart = TStart::Inside;
        ++i;
    }
    while (i < to) {
        const char c = bytes[i++];
        if (c == '\r' && i < to && bytes[i] == '\n') {
            out += "\r\n";
            FStart = TStart::Real;
            ++i;
        } else if (c == '\r' || c == '\n') {
            out += "\r\n";
            FStart = TStart::Bare;
        } else {
            if (c == '.' && FStart == TStart::Bare)
                out += '.';
            out += c;
            FStart = TStart::Inside;
        }
    }
    Emit(out, sink);
}

void TMvDotBody::Emit(std::string_view data, const TMvBodySink& sink) {
    if (data.empty() || FTooBig)
        return;
    FSize += data.size();
    if (FMaxSize > 0 && FSize > FMaxSize) {
        FTooBig = true;
        return;
    }
    sink(data);
}

// ---- the reader ----

std::optional<std::string> TMvLineReader::ReadLine() {
    FLastLineCut = false;
    size_t scanned = 0;
    for (;;) {
        const std::string_view data = Buffered();
        const size_t end = data.substr(0, MaxLine + 1).find("\r\n", scanned);
        if (end != std::string_view::npos) {
            std::string line(data.substr(0, end));
            Consume(end + 2);
            return line;
        }
        // A full piece of a longer line; one ending in a CR waits for the byte that tells whether
        // the line ends right there.
        if (data.size() > MaxLine || (data.size() == MaxLine && data.back() != '\r')) {
            std::string line(data.substr(0, MaxLine));
            Consume(MaxLine);
            FLastLineCut = true;
            return line;
        }
        if (FSource.StopRequested())
            return std::nullopt;
        scanned = data.empty() ? 0 : data.size() - 1; // a CR at the end may meet its LF
        Fill(data.size() < MaxLine ? std::min(LineStep, MaxLine - data.size()) : 1);
    }
}

bool TMvLineReader::TakeBody(TMvDotBody& body, const TMvBodySink& sink) {
    Consume(body.Feed(Buffered(), sink));
    return body.Complete();
}

void TMvLineReader::ReadBody(TMvDotBody& body, const TMvBodySink& sink) {
    while (!TakeBody(body, sink))
        Fill(BodyStep);
}

// A read lands in a block of its own and only what arrived is appended: growing the buffer by the
// room first would zero all of it on every read, 64 KiB for each read of a body.
void TMvLineReader::Fill(size_t room) {
    if (FHead > 0) {
        FBuffer.erase(0, FHead);
        FHead = 0;
    }
    if (FChunkSize < room) {
        FChunk = std::make_unique_for_overwrite<char[]>(room);
        FChunkSize = room;
    }
    const size_t received = FSource.Receive(FChunk.get(), room);
    FBuffer.append(FChunk.get(), std::min(received, room));
}

size_t TMvLineReader::DiscardBuffered() {
    const size_t count = FBuffer.size() - FHead;
    FBuffer.clear();
    FHead = 0;
    return count;
}

void TMvLineReader::Consume(size_t count) {
    FHead += count;
    if (FHead >= FBuffer.size()) {
        FBuffer.clear();
        FHead = 0;
    }
}

} // namespace mv
