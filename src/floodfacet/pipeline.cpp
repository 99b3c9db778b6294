// Segmentation pipeline: input checks and copies with the interpreter lock, Stages 1 to 5
// without it, the result with it.

#include "floodfacet/pipeline.hpp"

#include <pybind11/numpy.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "common/console.hpp"
#include "common/kdtree.hpp"
#include "common/point_cloud.hpp"
#include "floodfacet/chunking.hpp"
#include "floodfacet/leftovers.hpp"
#include "floodfacet/params.hpp"
#include "floodfacet/pool.hpp"
#include "floodfacet/reconcile.hpp"
#include "floodfacet/region_maps.hpp"
#include "floodfacet/spatial_order.hpp"
#include "floodfacet/worker.hpp"

namespace floodfacet {
namespace {

struct StageCounts {
    size_t chunks = 0;
    size_t regions_pre_merge = 0;
    size_t regions_post_merge = 0;
    size_t unassigned = 0;
};

// The grid's slot order with the non-finite points after it; the grid is renumbered to match,
// so that once the points are reordered by it, a slot is a point index.
std::vector<uint32_t> slot_order(NeighborGrid& grid, const std::vector<Point3f>& points) {
    std::vector<uint32_t> order = grid.number_by_slot();
    for (size_t k = 0; k < points.size(); ++k)
        if (!is_finite_point(points[k])) order.push_back(static_cast<uint32_t>(k));
    return order;
}

// Stage 3 collection: global pre-merge ids, claims of every mapped point, labels of owned points.
void collect_chunk(const GridChunk& chunk, ChunkResult& slot, std::vector<PlanarRegion>& pre_merge,
                   ClaimTable& claims, std::vector<int32_t>& labels) {
    const uint32_t base = static_cast<uint32_t>(pre_merge.size());
    for (PlanarRegion& r : slot.chunk_regions) {
        PlanarRegion plane;  // only the plane is needed from here on
        plane.centroid = r.centroid;
        plane.normal = r.normal;
        pre_merge.push_back(std::move(plane));
    }
    const std::vector<uint32_t>& pts = chunk.points;
    for (size_t i = 0; i < pts.size(); ++i)
        if (slot.region_of[i] != kNoRegion) claims.add(pts[i], base + slot.region_of[i]);
    size_t i = 0;
    for (uint32_t p : chunk.owned) {  // both lists ascending; owned is a subset of points
        while (pts[i] != p) ++i;
        const uint32_t r = slot.region_of[i];
        labels[p] = r == kNoRegion ? -1 : static_cast<int32_t>(base + r);
    }
    slot = ChunkResult();
}

// Stages 1 (compute mode) to 5, without the interpreter lock.
StageCounts run_stages(const PointCloud& cloud, const PointKdTree* tree, const NeighborGrid* grid,
                       const SegmentationParams& sp, bool compute_normals,
                       std::vector<int32_t>& labels, ProgressState* progress) {
    const GrowParams& grow = sp.grow;
    if (compute_normals)
        write_console_line(
            "[floodfacet] Stage 1/6: normals will be computed inside chunk workers...");
    const std::vector<GridChunk> chunks = plan_grid_chunks(cloud.points, sp.chunking, grow.epsilon);
    const size_t count = chunks.size();
    if (progress) progress->begin_chunks(static_cast<int64_t>(count) + 4, count);

    std::vector<ChunkResult> results(count);
    std::atomic<uint64_t> finished{0};
    std::mutex log_mutex, error_mutex;
    std::exception_ptr first_error;

    std::vector<Point3f> computed;
    if (compute_normals) {
        computed.resize(cloud.points.size());
        run_on_pool(count, [&](size_t c) {
            try {
                compute_owned_normals(chunks[c], cloud, tree, grid, grow.epsilon, computed);
            } catch (...) {
                std::lock_guard<std::mutex> lock(error_mutex);
                if (!first_error) first_error = std::current_exception();
            }
        });
        if (first_error) std::rethrow_exception(first_error);
    }

    ChunkWorkerContext shared;
    shared.cloud = &cloud;
    shared.normals = compute_normals ? &computed : &cloud.normals;
    shared.chunks = &chunks;
    shared.tree = tree;
    shared.grid = grid;
    shared.grow_params = &grow;
    shared.results = &results;
    shared.progress = progress;
    shared.local_reassign_enabled = sp.reassign.local;
    shared.finished_chunks = &finished;
    shared.log_mutex = &log_mutex;
    shared.error_mutex = &error_mutex;
    shared.first_error = &first_error;
    run_on_pool(count, [&](size_t c) {
        ChunkWorkerContext ctx = shared;
        ctx.chunk_index = c;
        segment_chunk(ctx);
    });
    release_worker_scratch();
    if (first_error) std::rethrow_exception(first_error);
    std::vector<Point3f>().swap(computed);

    std::vector<PlanarRegion> pre_merge;
    ClaimTable claims(cloud.points.size());
    for (size_t c = 0; c < count; ++c)
        collect_chunk(chunks[c], results[c], pre_merge, claims, labels);
    if (progress) progress->advance();

    StageCounts counts;
    counts.chunks = count;
    counts.regions_pre_merge = pre_merge.size();
    std::vector<PlanarRegion> merged =
        reconcile_regions(pre_merge, claims, labels, sp.merge, grow.epsilon, cloud.points);
    counts.regions_post_merge = merged.size();
    if (progress) progress->advance();

    write_console_line(std::string("[floodfacet] Stage 5/6: global leftover reassignment ") +
                       (sp.reassign.global ? "enabled" : "disabled"));
    if (sp.reassign.global) {
        std::vector<uint32_t> leftovers;
        for (size_t p = 0; p < labels.size(); ++p)
            if (labels[p] < 0 && is_finite_point(cloud.points[p]))
                leftovers.push_back(static_cast<uint32_t>(p));
        LabelMap map(labels);
        if (grid && grow.search_radius_approx == 0.0f)
            reassign_leftovers(cloud, *grid, map, leftovers, merged, grow, &labels, true);
        else
            reassign_leftovers(cloud, *tree, map, leftovers, merged, grow, &labels, true);
    }
    if (progress) {
        progress->advance();
        progress->done_count.store(progress->total_count.load(std::memory_order_relaxed),
                                   std::memory_order_relaxed);
    }
    for (int32_t l : labels) counts.unassigned += l < 0 ? 1 : 0;
    return counts;
}

}  // namespace

py::tuple segment_planar_regions_impl(const FloatArray& coords, const py::object& normals,
                                      const std::string& normal_mode, const py::dict& params,
                                      const py::dict& chunking, const py::dict& merge,
                                      ProgressState* progress) {
    using Clock = std::chrono::steady_clock;
    PointCloud cloud;
    fill_cloud_points(coords, cloud);
    require_indexable_cloud(cloud);
    const SegmentationParams sp = read_segmentation_params(params, chunking, merge);

    // The computation runs on the points in the grid's cell order (else in spatial order);
    // labels go back to input order.
    std::vector<uint32_t> order;
    // A cell grid serves the exact epsilon searches where it stays small; the KD-tree is built
    // only for the searches it cannot serve.
    std::unique_ptr<NeighborGrid> grid;
    std::unique_ptr<PointKdTree> tree;
    {
        py::gil_scoped_release release;
        grid = make_neighbor_grid(cloud.points, sp.grow.epsilon);
        order = grid ? slot_order(*grid, cloud.points) : spatial_order(cloud.points);
        cloud.points = permuted(cloud.points, order);
        if (!grid || sp.grow.search_radius_approx != 0.0f)
            tree = std::make_unique<PointKdTree>(cloud);
    }
    const size_t n = cloud.points.size();
    std::vector<int32_t> labels(n, -1);
    const Clock::time_point t0 = Clock::now();
    const bool compute_normals = parse_normal_mode(normal_mode);
    if (!compute_normals) {
        {
            py::gil_scoped_release release;
            write_console_line("[floodfacet] Stage 1/6: using provided normals...");
        }
        fill_provided_normals(normals, cloud);
    }

    StageCounts counts;
    {
        py::gil_scoped_release release;
        if (!compute_normals) cloud.normals = permuted(cloud.normals, order);
        counts = run_stages(cloud, tree.get(), grid.get(), sp, compute_normals, labels, progress);
        tree.reset();
        grid.reset();
        cloud = PointCloud();
    }

    py::dict info;
    py::array_t<int32_t> out(static_cast<py::ssize_t>(n));
    int32_t* out_labels = out.mutable_data();
    for (size_t k = 0; k < n; ++k) out_labels[order[k]] = labels[k];
    const double elapsed =
        static_cast<double>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count()) /
        1e9;
    info["num_points"] = py::int_(n);
    info["num_chunks"] = py::int_(counts.chunks);
    info["num_regions_pre_merge"] = py::int_(counts.regions_pre_merge);
    info["num_regions_post_merge"] = py::int_(counts.regions_post_merge);
    info["num_unassigned"] = py::int_(counts.unassigned);
    info["elapsed_seconds"] = py::float_(elapsed);
    info["cancelled"] = py::bool_(progress != nullptr && progress->cancelled());
    std::ostringstream line;
    line << "[floodfacet] Stage 6/6: done in " << elapsed << "s";
    {
        py::gil_scoped_release release;
        write_console_line(line.str());
    }
    return py::make_tuple(out, info);
}

}  // namespace floodfacet
