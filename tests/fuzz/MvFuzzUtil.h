// What the harnesses share: a scratch folder for the whole run, and a connection whose peer is the
// fuzzer's input instead of a socket.
#pragma once

#include "platform/MvSocket.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unistd.h>

namespace mv::fuzz {

// One folder per process on tmpfs where there is one (message commits flush, and flushes there
// cost nothing), removed when the run ends normally.
class TScratch {
public:
    TScratch() {
        const char* base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
        std::string pattern = std::string(base) + "/mvfuzz-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr)
            std::abort();
        Folder = pattern + "/";
    }
    ~TScratch() {
        std::error_code ec;
        std::filesystem::remove_all(Folder, ec);
    }
    TScratch(const TScratch&) = delete;
    TScratch& operator=(const TScratch&) = delete;

    std::string Folder;
};

inline const std::string& ScratchFolder() {
    static const TScratch scratch;
    return scratch.Folder;
}

// Removes everything inside folder, keeping the folder.
inline void EmptyFolder(const std::string& folder) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
        std::filesystem::remove_all(entry.path(), ec);
}

// The peer's bytes come from memory, in pieces of a fixed size so that lines and commands split
// across reads are exercised as well; what the code under test sends is dropped. Reads never
// wait: HasPending keeps the connection from polling its (absent) socket.
class TMemoryTransport final : public TMvTransport {
public:
    TMemoryTransport(std::string_view input, size_t piece)
        : FInput(input), FPiece(piece == 0 ? SIZE_MAX : piece) {}

    ssize_t Receive(int, char* buffer, size_t length) override {
        const size_t n = std::min({length, FPiece, FInput.size()});
        std::copy_n(FInput.data(), n, buffer);
        FInput.remove_prefix(n);
        return static_cast<ssize_t>(n);
    }
    ssize_t Send(int, const char*, size_t length) override { return static_cast<ssize_t>(length); }
    bool HasPending() const override { return true; }

private:
    std::string_view FInput;
    size_t FPiece;
};

// A connection without a socket that reads input; piece 0 hands over everything at once.
inline std::unique_ptr<TMvConnection> MemoryConnection(std::string_view input, size_t piece) {
    auto connection = std::make_unique<TMvConnection>(-1);
    connection->SetTransport(std::make_unique<TMemoryTransport>(input, piece));
    return connection;
}

// The first input byte chooses options of the run; the rest is the peer's byte stream.
struct TFuzzInput {
    uint8_t Options = 0;
    std::string_view Bytes;
};

inline TFuzzInput SplitOptions(const uint8_t* data, size_t size) {
    if (size == 0)
        return {};
    return {data[0], std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1)};
}

// Read piece sizes chosen by the low bits of the options: whole, 1, 2, 7 bytes.
inline size_t PieceSize(uint8_t options) {
    constexpr size_t sizes[] = {0, 1, 2, 7};
    return sizes[options & 3];
}

} // namespace mv::fuzz
