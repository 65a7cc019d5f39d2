// Allocations that fail on request, for a test binary that links
// keytrace_failing_allocations: it replaces the process's operator new, so
// such a binary holds only tests that want that.
#pragma once

// The next allocation of the process fails, once.
void FailNextAllocation() noexcept;
// Whether that failure is still to come.
bool AllocationFailureArmed() noexcept;

// Every allocation of the process fails while one of these lives (and fail
// is set).
class FailingAllocations {
public:
    explicit FailingAllocations(bool fail = true) noexcept;
    ~FailingAllocations();
    FailingAllocations(const FailingAllocations&) = delete;
    FailingAllocations& operator=(const FailingAllocations&) = delete;
};

// Lifts a FailingAllocations for its own lifetime: for code that is not under
// test, such as a fake driver keeping its log.
class AllocationsAllowed {
public:
    AllocationsAllowed() noexcept;
    ~AllocationsAllowed();
    AllocationsAllowed(const AllocationsAllowed&) = delete;
    AllocationsAllowed& operator=(const AllocationsAllowed&) = delete;

private:
    bool failing_;
};
