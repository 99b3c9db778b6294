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
#include <mutex>
#include <vector>

#include "common/kdtree.hpp"
#include "common/point_cloud.hpp"
#include "floodfacet/chunking.hpp"
#include "floodfacet/geometry.hpp"
#include "floodfacet/neighbor_grid.hpp"
#include "floodfacet/params.hpp"
#include "floodfacet/progress.hpp"

namespace floodfacet {

struct ChunkResult {
    std::vector<PlanarRegion> chunk_regions;
    std::vector<uint32_t> region_of;   // per position in the chunk's points: region or kNoRegion
    std::vector<uint32_t> unassigned;  // chunk points (own or halo) that no region took
};

struct ChunkWorkerContext {
    uint64_t chunk_index = 0;
    const PointCloud* cloud = nullptr;
    const std::vector<Point3f>* normals = nullptr;  // one per cloud point
    const std::vector<GridChunk>* chunks = nullptr;
    const PointKdTree* tree = nullptr;   // serves the searches the grid does not; may be absent
    const NeighborGrid* grid = nullptr;  // when present, serves every exact search
    const GrowParams* grow_params = nullptr;
    std::vector<ChunkResult>* results = nullptr;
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

// Frees the calling thread's reusable worker buffers (the pipeline's own thread works in the
// pool too, and outlives the call).
void release_worker_scratch();

// Normals of the points owned by one chunk, written into normals (one per cloud point); the
// grid serves the searches when given, else the tree.
void compute_owned_normals(const GridChunk& chunk, const PointCloud& cloud,
                           const PointKdTree* tree, const NeighborGrid* grid, float epsilon,
                           std::vector<Point3f>& normals);

}  // namespace floodfacet
