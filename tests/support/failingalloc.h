// Allocations made to fail, for tests of what code does when memory runs out part-way. A test program
// that calls these gets an operator new of its own (the heap's, plus the armed failure).
#pragma once

namespace tq {

// While armed, the n-th call of operator new from now (0: the next) throws std::bad_alloc, once.
// Freed blocks are poisoned and kept until DisarmAllocationFailure, so that a touch of one finds
// garbage instead of a live object.
void FailAllocationAfter(long n);
void DisarmAllocationFailure();
bool AllocationFailed();  // the armed failure happened

}  // namespace tq
