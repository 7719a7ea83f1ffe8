// Stand-in program for the launcher tests: records how it was started into a file of its own in
// $RUNWICK_RECORD_DIR, then optionally stays alive ("--linger MS") to show the launcher did not
// wait for it. Record lines: start time (ns, CLOCK_REALTIME), pid, working folder, RUNWICK_SHOW,
// then argv[0] and each argument, one per line.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>

int main(int argc, char** argv) {
    const auto started = std::chrono::system_clock::now().time_since_epoch();
    const char* dir = std::getenv("RUNWICK_RECORD_DIR");
    if (dir == nullptr)
        return 2;
    const char* show = std::getenv("RUNWICK_SHOW");

    const std::string base = std::string(dir) + "/" + std::to_string(::getpid());
    {
        std::ofstream out(base + ".tmp");
        out << std::chrono::duration_cast<std::chrono::nanoseconds>(started).count() << '\n'
            << ::getpid() << '\n'
            << std::filesystem::current_path().string() << '\n'
            << (show != nullptr ? show : "") << '\n';
        for (int i = 0; i < argc; ++i)
            out << argv[i] << '\n';
    }
    // Renamed into place so a reader never sees half a record.
    std::filesystem::rename(base + ".tmp", base + ".rec");

    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string_view(argv[i]) == "--linger")
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[i + 1])));
    }
    return 0;
}
