// Parallel passes over independent lines (rows or columns) of an image.
#pragma once
#include <functional>

// How many bands IEForBands splits `lines` into: one per core (at most maxWorkers when that is
// positive) while every band keeps at least minLines lines; 1 means the pass runs in the calling
// thread.
int IEBandCount(int lines, int maxWorkers = 0, int minLines = 32);
// Runs body(first, count) over `lines` independent lines, in IEBandCount(lines, maxWorkers, minLines)
// bands on one worker each when there are several, else in this thread. A worker's failure is raised
// here.
void IEForBands(int lines, const std::function<void(int, int)>& body, int maxWorkers = 0, int minLines = 32);

// Runs body(first, count, slot) over `lines` independent lines cut into pieces of `grain` lines (the
// last may be shorter), on `workers` threads (the library's workers and this one), each taking the next
// piece as it comes free: pieces of unequal cost, or a thread the machine holds back, keep the others
// busy to the end. slot (0 .. workers - 1) tells apart the threads running at once, so that each can
// keep scratch of its own. `reached` (when set) is called in this thread only, with the number of
// leading lines that have all run, whenever it has grown, and with `lines` at the end. Once a piece or
// `reached` has raised, the pieces not yet started are skipped and `reached` is not called again; that
// first failure is raised here once the threads have stopped.
void IEForPieces(int lines, int workers, int grain, const std::function<void(int, int, int)>& body,
                 const std::function<void(int)>& reached = nullptr);

// Runs beside() in this thread while body(first, count, slot) runs over `lines` lines cut into pieces
// of `grain` lines on up to `workers` of the library's workers, each taking the next piece as it
// comes free; once beside() has returned, this thread takes pieces too (slot `workers`), so that
// slots run 0 .. workers. A pass whose caller has work of its own meanwhile: a decoder decoding the
// next band of rows while the workers convert this one. When no worker can run beside it (one core,
// or a call from a worker), this thread runs beside() and then every piece. Once a piece or beside()
// has raised, the pieces not yet started are skipped; the first failure is raised here once the
// threads have stopped.
void IEForPiecesBeside(int lines, int workers, int grain, const std::function<void(int, int, int)>& body,
                       const std::function<void()>& beside);
