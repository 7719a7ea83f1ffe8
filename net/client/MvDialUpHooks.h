// What a client job tells the dial-up manager: that a job starts and that it ended, so that the
// manager can count the jobs on a connection it dialled and hang up after the last one. The
// dial-up manager implements it; until one is installed, jobs tell nobody.
#pragma once

namespace mv {

class IMvDialUpJobs {
public:
    virtual ~IMvDialUpJobs() = default;
    virtual void JobStarted() = 0;
    virtual void JobEnded() = 0;
};

// Set by the application when the dial-up manager exists; read by job threads.
extern IMvDialUpJobs* DialUpJobs;

} // namespace mv
