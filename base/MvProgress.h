// Where slow work reports that it went a step further (a client job ended, a task thread was
// joined): the service host, which extends systemd's stop and start time-outs only while such steps
// come. The layers that do the work report here and know nothing of who listens; the service layer
// implements the sink and the application installs it. Until one is installed, steps go to nobody.
#pragma once

#include <atomic>

namespace mv {

class IMvProgressSink {
public:
    virtual ~IMvProgressSink() = default;
    // One step further; called from any thread, must not block.
    virtual void Advanced() = 0;
};

// Set by the application while it lives; read by job and task threads.
inline std::atomic<IMvProgressSink*> ProgressSink{nullptr};

// Tells the installed sink that work went a step further; does nothing without one.
inline void NoteProgress() {
    if (IMvProgressSink* sink = ProgressSink.load())
        sink->Advanced();
}

} // namespace mv
