// A seam for tests: every fsync and fdatasync of the process passes through here, so a test can
// make the flush of one folder or file fail (or wait) as a failing disk would. Linked into the unit
// tests; built as a preload library for the end-to-end tests, where a rules file names what fails.
#pragma once

#include <functional>
#include <string>

namespace mv::test {

// Called before each flush with the flushed file's path and whether it is a folder. Returns 0 to
// let the flush run, or an errno value to fail it without flushing. It may block.
using TFlushFault = std::function<int(const std::string& path, bool isFolder)>;

// Replaces the current fault; an empty one lets every flush run. Not for flushes under way.
void SetFlushFault(TFlushFault fault);

// Sets a fault for the life of a scope.
class TFlushFaultScope {
public:
    explicit TFlushFaultScope(TFlushFault fault) { SetFlushFault(std::move(fault)); }
    ~TFlushFaultScope() { SetFlushFault({}); }
    TFlushFaultScope(const TFlushFaultScope&) = delete;
    TFlushFaultScope& operator=(const TFlushFaultScope&) = delete;
};

} // namespace mv::test
