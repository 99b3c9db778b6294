#pragma once
// Chunk worker: segments one chunk's points (own and halo) into planar regions by random seeded
// attempts, absorbs and reassigns its leftovers, and stores the chunk's result.
//
// Input:  ChunkWorkerContext (shared cloud, normals, chunks, KD-tree, GrowParams, result slots,
//         progress, counters and locks; the chunk index by value).
// Output: results[chunk_index], a Stage 3 console line for some finishing counts, progress
//         reports, or the exception in first_error when the chunk fails.

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "common/kdtree.hpp"
#include "common/neighbor_grid.hpp"
#include "common/point_cloud.hpp"
#include "floodfacet/chunking.hpp"
#include "floodfacet/geometry.hpp"
#include "floodfacet/growth.hpp"
#include "floodfacet/params.hpp"
#include "floodfacet/phase_threads.hpp"
#include "floodfacet/point_sets.hpp"
#include "floodfacet/pool.hpp"
#include "floodfacet/progress.hpp"
#include "floodfacet/region_maps.hpp"
#include "floodfacet/remaining.hpp"
#include "floodfacet/search.hpp"

namespace floodfacet {

struct ChunkResult {
    std::vector<PlanarRegion> chunk_regions;
    std::vector<uint32_t> region_of;   // per position in the chunk's points: region or kNoRegion
    std::vector<uint32_t> unassigned;  // chunk points (own or halo) that no region took
};

// What one pool thread keeps from chunk to chunk: its sets and buffers, its searches (one for
// its own chunk and one for the tasks of other chunks' phases it helps with) and its seed
// generator (seeded from the system's random device at the thread's first draw). The pipeline
// allocates one per pool thread before any thread starts.
struct WorkerScratch {
    WorkerScratch(const NeighborGrid& grid, const PointKdTree* tree,
                  const std::vector<Point3f>& points, float approx)
        : search(grid), nested_search(grid) {
        if (tree) {
            tree_search = std::make_unique<TreeSearch>(*tree, points, approx);
            nested_tree_search = std::make_unique<TreeSearch>(*tree, points, approx);
        }
    }

    RemainingSet remaining;
    LocalIndex local_index;
    GrowScratch grow;
    PointMarks joined;
    PointMarks seen;  // nested tasks' scratch marks
    GridSearch search;
    GridSearch nested_search;
    std::unique_ptr<TreeSearch> tree_search;  // approximate searches, when the call has a tree
    std::unique_ptr<TreeSearch> nested_tree_search;
    std::mt19937 generator;
    bool generator_seeded = false;
};

// The thread's search of a kind, for its own chunk or for nested tasks.
template <class Search>
Search& thread_search(WorkerScratch& scratch, bool nested);
template <>
inline GridSearch& thread_search<GridSearch>(WorkerScratch& scratch, bool nested) {
    return nested ? scratch.nested_search : scratch.search;
}
template <>
inline TreeSearch& thread_search<TreeSearch>(WorkerScratch& scratch, bool nested) {
    return nested ? *scratch.nested_tree_search : *scratch.tree_search;
}

// The threads of a phase with their searches of one kind: the pool's, nested inside the task
// of `thread` when nested, each thread with its search of that level.
template <class Search>
PhaseThreads<Search> phase_threads(WorkPool& pool, std::vector<WorkerScratch>& scratch,
                                   size_t thread, bool nested) {
    std::vector<Search*> searches;
    std::vector<PointMarks*> marks;
    for (WorkerScratch& s : scratch) {
        searches.push_back(&thread_search<Search>(s, nested));
        marks.push_back(&s.seen);
    }
    return PhaseThreads<Search>(pool, thread, nested, std::move(searches), std::move(marks),
                                thread_search<Search>(scratch[thread], false));
}

struct ChunkWorkerContext {
    uint64_t chunk_index = 0;
    size_t thread = 0;  // the pool thread running the chunk
    const PointCloud* cloud = nullptr;
    const std::vector<Point3f>* normals = nullptr;  // one per cloud point
    const std::vector<GridChunk>* chunks = nullptr;
    const PointKdTree* tree = nullptr;   // for approximate searches only; may be absent
    const NeighborGrid* grid = nullptr;  // the exact searches; numbered by slot
    const GrowParams* grow_params = nullptr;
    std::vector<ChunkResult>* results = nullptr;
    std::vector<WorkerScratch>* scratch = nullptr;  // per pool thread
    WorkPool* pool = nullptr;
    ProgressState* progress = nullptr;
    bool local_reassign_enabled = true;
    std::atomic<uint64_t>* finished_chunks = nullptr;
    std::mutex* log_mutex = nullptr;
    std::mutex* error_mutex = nullptr;
    std::exception_ptr* first_error = nullptr;
};

struct FloodfacetRuntime {
    uint64_t attempts = 0;
    uint64_t consecutive_failures = 0;
    float fail_rate = 0.0f;
    float fail_threshold = 0.0f;
    uint64_t remaining_count = 0;
    uint64_t region_count = 0;
    bool growing_finished = false;
};

// Outcomes (1 failed, 0 succeeded) of the most recent attempts.
class FailRateWindow {
public:
    explicit FailRateWindow(uint64_t window) : outcomes_(window < 1 ? 1 : window, 0) {}
    void record(uint8_t outcome);
    float rate() const;
    bool full() const { return fill_ >= outcomes_.size(); }

private:
    std::vector<uint8_t> outcomes_;
    uint64_t fill_ = 0;
    uint64_t position_ = 0;
    uint64_t failures_ = 0;
};

// Carries a runtime report into the chunk's progress slot (every 25th attempt and at the end).
void chunk_progress_callback(ProgressState* progress, uint64_t chunk_index,
                             const FloodfacetRuntime& rt);

// Thread body for one chunk; never throws (failures go to first_error).
void segment_chunk(const ChunkWorkerContext& ctx);

}  // namespace floodfacet
