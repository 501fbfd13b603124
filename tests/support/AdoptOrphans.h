#pragma once
// Makes this process the subreaper of what its children leave behind, for the life of the
// object: an orphan comes to this process, to be waited for (and ended, should it outlive its
// deadline) by the test that made it.
#include <sys/prctl.h>

namespace telvo::testing {

class AdoptOrphans {
public:
    AdoptOrphans() { adopting_ = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }
    ~AdoptOrphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
    AdoptOrphans(const AdoptOrphans&) = delete;
    AdoptOrphans& operator=(const AdoptOrphans&) = delete;
    bool adopting() const { return adopting_; }

private:
    bool adopting_ = false;
};

}  // namespace telvo::testing
