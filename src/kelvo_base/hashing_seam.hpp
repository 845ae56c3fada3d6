#pragma once
// Test-only control of kelvo_base::hashing: the copy's threads refused as when the system has
// none left. Kept out of hashing.hpp, which most of the tree includes.

namespace kelvo_base::hashing::test_seam {

// While set to n (0 the hashing thread, 1 the writing thread), every copy fails to start its
// thread n and those after it; -1 turns this off.
void refuse_copy_threads_from(int first);

}  // namespace kelvo_base::hashing::test_seam
