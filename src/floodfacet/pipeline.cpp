// Segmentation pipeline: preparation (grid, slot order, KD-tree where needed), Stages 1 to 5 on
// the call's pool, labels back in the caller's order.

#include "floodfacet/pipeline.hpp"

#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "common/console.hpp"
#include "floodfacet/chunking.hpp"
#include "floodfacet/leftovers.hpp"
#include "floodfacet/normals.hpp"
#include "floodfacet/pool.hpp"
#include "floodfacet/reconcile.hpp"
#include "floodfacet/region_maps.hpp"
#include "floodfacet/spatial_order.hpp"
#include "floodfacet/stage_times.hpp"
#include "floodfacet/worker.hpp"

namespace floodfacet {
namespace {

// Stage 3 collection: global pre-merge ids, claims of every mapped point, labels of owned points.
void collect_chunk(const GridChunk& chunk, ChunkResult& slot, std::vector<PlanarRegion>& pre_merge,
                   ClaimTable& claims, std::vector<int32_t>& labels) {
    // Local region numbers become global by adding the size of the list so far: if earlier chunks
    // left 3 planes, local region 1 here becomes 4, which is also its index in pre_merge.
    const uint32_t base = static_cast<uint32_t>(pre_merge.size());
    for (PlanarRegion& r : slot.chunk_regions) {
        PlanarRegion plane;  // only the plane is needed from here on
        plane.centroid = r.centroid;
        plane.normal = r.normal;
        pre_merge.push_back(std::move(plane));
    }
    const std::vector<uint32_t>& pts = chunk.points;
    // Claims also cover points that this chunk holds without owning, while labels below come from
    // the owning chunk only.
    for (size_t i = 0; i < pts.size(); ++i)
        if (slot.region_of[i] != kNoRegion) claims.add(pts[i], base + slot.region_of[i]);
    // One forward walk finds each owned point's place, since region_of is parallel to points: with
    // points {2, 5, 9} and owned {5, 9}, i stops at 1, then 2. The inner loop has no bound check,
    // so it depends on both ordering and subset.
    size_t i = 0;
    for (uint32_t p : chunk.owned) {  // both lists ascending; owned is a subset of points
        while (pts[i] != p) ++i;
        const uint32_t r = slot.region_of[i];
        labels[p] = r == kNoRegion ? -1 : static_cast<int32_t>(base + r);
    }
    slot = ChunkResult();
}

// Stage 3: the chunk workers on the pool; the first error of any is rethrown after all ended.
std::vector<ChunkResult> run_chunk_workers(WorkPool& pool, std::vector<WorkerScratch>& scratch,
                                           const PreparedCloud& prepared,
                                           const std::vector<Point3f>& normals,
                                           const std::vector<GridChunk>& chunks,
                                           const SegmentationParams& sp,
                                           ProgressState* progress) {
    // Sized before the loop and indexed by chunk, so the later collection runs in chunk order
    // whatever order the workers finish in.
    std::vector<ChunkResult> results(chunks.size());
    std::atomic<uint64_t> finished{0};
    std::mutex log_mutex, error_mutex;
    std::exception_ptr first_error;
    // The context holds pointers to locals of this function; they stay valid because pool.run
    // returns only after every task has ended.
    ChunkWorkerContext shared;
    shared.cloud = &prepared.cloud;
    shared.normals = &normals;
    shared.chunks = &chunks;
    shared.tree = prepared.tree.get();
    shared.grid = prepared.grid.get();
    shared.grow_params = &sp.grow;
    shared.results = &results;
    shared.scratch = &scratch;
    shared.pool = &pool;
    shared.progress = progress;
    shared.local_reassign_enabled = sp.reassign.local;
    shared.finished_chunks = &finished;
    shared.log_mutex = &log_mutex;
    shared.error_mutex = &error_mutex;
    shared.first_error = &first_error;
    // Each task fills in its own copy, so tasks running at the same time never write to the shared
    // context.
    pool.run(chunks.size(), [&](size_t c, size_t thread) {
        ChunkWorkerContext ctx = shared;
        ctx.chunk_index = c;
        ctx.thread = thread;
        segment_chunk(ctx);
    });
    // Read without the lock, as no task is running any more. An exception that escapes
    // segment_chunk does not come this way: pool.run rethrows it itself.
    if (first_error) std::rethrow_exception(first_error);
    return results;
}

// Stage 5: leftovers of the whole cloud join the merged regions, or get labels of their own.
template <class Search>
void reassign_globally(WorkPool& pool, std::vector<WorkerScratch>& scratch,
                       const PreparedCloud& prepared, const GrowParams& grow,
                       std::vector<PlanarRegion>& merged, std::vector<int32_t>& labels) {
    const PointCloud& cloud = prepared.cloud;
    std::vector<uint32_t> leftovers;
    // Non-finite points are left out here and so keep the label -1.
    for (size_t p = 0; p < labels.size(); ++p)
        if (labels[p] < 0 && is_finite_point(cloud.points[p]))
            leftovers.push_back(static_cast<uint32_t>(p));
    LabelMap map(labels);
    PhaseThreads<Search> threads = phase_threads<Search>(pool, scratch, 0, /*nested=*/false);
    PointMarks joined;
    joined.use_bitmap(cloud.points.size());
    reassign_leftovers(cloud, threads, map, leftovers, merged, grow, &labels, true, joined);
}

}  // namespace

std::unique_ptr<PreparedCloud> prepare_segmentation(std::vector<Point3f> points,
                                                    const GrowParams& grow) {
    auto prepared = std::make_unique<PreparedCloud>();
    prepared->grid = std::make_unique<NeighborGrid>(points, grow.epsilon);
    // Numbered by slot, so that a point index is a slot; the non-finite points follow.
    prepared->order = prepared->grid->number_by_slot();
    // Appending these makes order cover every input point: with 5 points of which point 2 is not
    // finite, slots 0 to 3 hold the others and slot 4 holds point 2.
    for (size_t k = 0; k < points.size(); ++k)
        if (!is_finite_point(points[k])) prepared->order.push_back(static_cast<uint32_t>(k));
    prepared->cloud.points = permuted(points, prepared->order);
    // Built only after cloud.points is in its final order, because the tree refers to that cloud.
    // Whether it exists later decides between TreeSearch and GridSearch.
    if (grow.search_radius_approx > 0.0f)
        prepared->tree = std::make_unique<PointKdTree>(prepared->cloud);
    return prepared;
}

// Call after prepare_segmentation, which fills order; the same permutation keeps each normal at
// its point's slot.
void set_provided_normals(PreparedCloud& prepared, const std::vector<Point3f>& normals) {
    prepared.cloud.normals = permuted(normals, prepared.order);
}

SegmentationCounts run_segmentation(PreparedCloud& prepared, bool compute_normals,
                                    const SegmentationParams& sp, ProgressState* progress,
                                    std::vector<int32_t>& out_labels) {
    const GrowParams& grow = sp.grow;
    const PointCloud& cloud = prepared.cloud;
    const size_t n = cloud.points.size();
    reset_stage_times();
    if (compute_normals)
        write_console_line(
            "[floodfacet] Stage 1/6: normals will be computed inside chunk workers...");
    const std::vector<GridChunk> chunks = plan_grid_chunks(cloud.points, sp.chunking, grow.epsilon);
    const size_t count = chunks.size();
    // The 4 steps beyond the chunks stand for the work after the workers; the end of this function
    // fills whatever was not advanced.
    if (progress) progress->begin_chunks(static_cast<int64_t>(count) + 4, count);

    // The pool and every thread's state are allocated here, before any thread starts.
    WorkPool pool(available_threads());
    std::vector<WorkerScratch> scratch;
    // Reserving first keeps the elements from being moved while the vector grows. The index is the
    // pool's thread index.
    scratch.reserve(pool.threads());
    for (size_t t = 0; t < pool.threads(); ++t) {
        scratch.emplace_back(*prepared.grid, prepared.tree.get(), cloud.points,
                             grow.search_radius_approx);
        scratch.back().seen.use_bitmap(n);
    }

    // Stays empty when normals were provided; the workers then read cloud.normals.
    std::vector<Point3f> computed;
    if (compute_normals) {
        StageTimer timer(Stage::normals);
        computed = estimate_normals(pool, cloud.points, *prepared.grid, grow.epsilon);
    }
    std::vector<ChunkResult> results = run_chunk_workers(
        pool, scratch, prepared, compute_normals ? computed : cloud.normals, chunks, sp, progress);
    // Swapping with an empty vector releases the storage, which clear() would keep; the workers
    // have finished with it by now.
    std::vector<Point3f>().swap(computed);

    // A point that no chunk owns keeps this -1.
    std::vector<int32_t> labels(n, -1);
    std::vector<PlanarRegion> pre_merge;
    ClaimTable claims(n);
    for (size_t c = 0; c < count; ++c)
        collect_chunk(chunks[c], results[c], pre_merge, claims, labels);
    if (progress) progress->advance();

    SegmentationCounts counts;
    counts.chunks = count;
    // Counted before reconcile_regions is handed the list.
    counts.regions_pre_merge = pre_merge.size();
    std::vector<PlanarRegion> merged =
        reconcile_regions(pre_merge, claims, labels, sp.merge, grow.epsilon, cloud.points, pool);
    counts.regions_post_merge = merged.size();
    if (progress) progress->advance();

    write_console_line(std::string("[floodfacet] Stage 5/6: global leftover reassignment ") +
                       (sp.reassign.global ? "enabled" : "disabled"));
    if (sp.reassign.global) {
        StageTimer timer(Stage::global_reassignment);
        if (prepared.tree)
            reassign_globally<TreeSearch>(pool, scratch, prepared, grow, merged, labels);
        else
            reassign_globally<GridSearch>(pool, scratch, prepared, grow, merged, labels);
    }
    if (progress) {
        progress->advance();
        // Sets the count to the total directly, so progress ends full even if fewer steps were
        // advanced.
        progress->done_count.store(progress->total_count.load(std::memory_order_relaxed),
                                   std::memory_order_relaxed);
    }
    report_stage_times();
    // Labels are in slot order until here. With order {2, 0, 1} and labels {5, -1, 7}, the output
    // is {-1, 7, 5} and one point is unassigned. Non-finite points count as unassigned too.
    out_labels.assign(n, -1);
    for (size_t k = 0; k < n; ++k) {
        counts.unassigned += labels[k] < 0 ? 1 : 0;
        out_labels[prepared.order[k]] = labels[k];
    }
    return counts;
}

}  // namespace floodfacet
