// Chunk worker: attempt loop (draw, gate, grow, split, judge), absorption, local reassignment,
// log line and progress.

#include "floodfacet/worker.hpp"

#include <cmath>
#include <functional>
#include <random>
#include <sstream>
#include <string>

#include "common/console.hpp"
#include "floodfacet/absorb.hpp"
#include "floodfacet/gating.hpp"
#include "floodfacet/growth.hpp"
#include "floodfacet/leftovers.hpp"
#include "floodfacet/stage_times.hpp"
#include "floodfacet/region_maps.hpp"
#include "floodfacet/remaining.hpp"

namespace floodfacet {
namespace {

// Seeding happens once per scratch; later chunks using that scratch continue the same random
// sequence, and results may differ between runs.
std::mt19937& seed_generator(WorkerScratch& scratch) {
    if (!scratch.generator_seeded) {
        std::random_device device("/dev/urandom");
        scratch.generator.seed(static_cast<std::mt19937::result_type>(device()));
        scratch.generator_seeded = true;
    }
    return scratch.generator;
}

// Mean plane distance of the members over max(epsilon, 1e-8) within the average bound.
bool region_is_flat(const PlanarRegion& region, const PointCloud& cloud, const GrowParams& p) {
    float sum = 0.0f;
    const Point3f& c = region.centroid;
    const Point3f& n = region.normal;
    for (uint32_t m : region.members) {
        const Point3f& q = cloud.points[m];
        sum += std::fabs(n.x * (q.x - c.x) + n.y * (q.y - c.y) + n.z * (q.z - c.z));
    }
    // An empty member list gives 0/0, and the NaN then fails the comparison, so it counts as not
    // flat.
    const float mean = sum / static_cast<float>(region.members.size());
    // The floor keeps the divisor above zero when epsilon is 0. A mean distance of 0.02 with
    // epsilon 0.1 gives about 0.2, to be compared with the multiplier.
    return mean / std::max(p.epsilon, 1e-8f) <= p.epsilon_multiplier_average;
}

std::string verbose_line(const FloodfacetRuntime& rt) {
    std::ostringstream s;
    s << "Region attempts: failed=" << rt.consecutive_failures
      << "\trolling_fail_rate=" << rt.fail_rate << "/" << rt.fail_threshold
      << "\tregions=" << rt.region_count << "\tremaining=" << rt.remaining_count;
    return s.str();
}

// Splits (or keeps) the grown region, appends every part of at least tau points and tells
// whether the attempt succeeded. Parts below tau go back to the remaining set.
bool judge_region(PlanarRegion& region, RemainingSet& remaining, const PointCloud& cloud,
                  const GrowParams& p, std::vector<PlanarRegion>& out) {
    // Without splitting, the region is kept even when it is not flat; the result only tells the
    // failure window how the attempt went. The caller has already checked tau.
    if (!p.perform_cca) {
        const bool flat = region_is_flat(region, cloud, p);
        out.push_back(std::move(region));
        return flat;
    }
    bool success = false;
    // With tau 50 and components of 120, 60 and 8 points, two parts are appended and the 8 points
    // become available for later seeds.
    for (auto& component : split_connected_components(cloud, region.members, p.epsilon)) {
        if (component.size() < p.tau) {
            for (uint32_t m : component) remaining.give_back(m);
            continue;
        }
        PlanarRegion part;
        part.members = std::move(component);
        // The part needs its own plane, since the grown region's fit also covered the other
        // components; the flatness test reads this new fit.
        refit_region_plane(part, cloud.points);
        // One flat part makes the attempt a success, so the test is skipped after that, while
        // later parts are still appended.
        if (!success) success = region_is_flat(part, cloud, p);
        out.push_back(std::move(part));
    }
    return success;
}

// Upper bound of the attempt window, so a caller's value cannot make a chunk loop for ever.
constexpr uint64_t kMaxFailrateWindow = 4096;

template <class Search>
void run_chunk(const ChunkWorkerContext& ctx, WorkerScratch& scratch, Search& search) {
    const GridChunk& chunk = (*ctx.chunks)[ctx.chunk_index];
    const PointCloud& cloud = *ctx.cloud;
    const std::vector<Point3f>& normals = *ctx.normals;

    // A private copy, so the corrections below do not touch the parameters shared by all chunks.
    GrowParams p = *ctx.grow_params;
    // No comparison with NaN is true, so without this default the loop could end only by running
    // out of points.
    if (std::isnan(p.failrate_threshold)) p.failrate_threshold = 0.9f;
    p.failrate_window = std::min(p.failrate_window, kMaxFailrateWindow);
    const float cos_alpha = std::cos(p.alpha);
    const std::function<void(const FloodfacetRuntime&)> report =
        [progress = ctx.progress, c = ctx.chunk_index](const FloodfacetRuntime& rt) {
            chunk_progress_callback(progress, c, rt);
        };
    const auto normal_of = [&normals](uint32_t q) { return normals[q]; };
    // Large waves and the leftover phases share the pool with the other chunks (nested in
    // this chunk's task).
    PhaseThreads<Search> threads =
        phase_threads<Search>(*ctx.pool, *ctx.scratch, ctx.thread, /*nested=*/true);

    RemainingSet& remaining = scratch.remaining;
    // Bits are indexed by cloud point, hence the cloud size. The matching end() clears them for
    // the next chunk on this scratch.
    remaining.begin(chunk.points, cloud.points.size());
    scratch.grow.failed.use_bitmap(cloud.points.size());
    std::vector<PlanarRegion> regions;
    FailRateWindow window(p.failrate_window);
    FloodfacetRuntime rt;
    rt.fail_threshold = p.failrate_threshold;

    std::unique_ptr<StageTimer> growth_timer = std::make_unique<StageTimer>(Stage::growth);
    // The rate counts only once the window is full, so early failures cannot stop a chunk. With a
    // window of 10 and a threshold of 0.9, at least 10 attempts run, and then 9 failures among the
    // last 10 end the loop.
    while (!remaining.empty() && !(window.full() && window.rate() >= p.failrate_threshold)) {
        // The draw removes the seed, and a seed that fails gating is not given back, so it is not
        // drawn again.
        const uint32_t seed = remaining.draw_and_take(seed_generator(scratch));
        ++rt.attempts;
        const bool gated = seed_passes_gating(seed, cloud, search, p);
        bool success = false;
        if (gated) {
            PlanarRegion region = grow_region(seed, remaining, cloud, search, p, cos_alpha,
                                              normal_of, scratch.grow, false, &threads);
            // A region that is too small returns its points, which stay available to other seeds,
            // and the attempt counts as a failure.
            if (region.members.size() < p.tau) {
                for (uint32_t m : region.members) remaining.give_back(m);
            } else {
                success = judge_region(region, remaining, cloud, p, regions);
            }
        }
        // Seeds rejected by gating are recorded as failures too, so a chunk with few usable seeds
        // also fills its window and stops.
        window.record(success ? 0 : 1);
        rt.consecutive_failures = success ? 0 : rt.consecutive_failures + 1;
        rt.fail_rate = window.rate();
        rt.remaining_count = remaining.size();
        rt.region_count = regions.size();
        rt.growing_finished = false;
        report(rt);
        if (gated && p.verbose) write_console_line(verbose_line(rt));
    }
    // Collected again because the loop may not have run at all; the finished flag makes this
    // report pass the every-25-attempts filter.
    rt.fail_rate = window.rate();
    rt.remaining_count = remaining.size();
    rt.region_count = regions.size();
    rt.growing_finished = true;
    report(rt);
    // Stops the growth time here; otherwise it would also include absorption and reassignment.
    growth_timer.reset();

    ChunkResult result;
    result.region_of.assign(chunk.points.size(), kNoRegion);
    // Must come before any lookup through the map. The index takes the list's first and last
    // entries as its range, so the points must be ascending.
    scratch.local_index.build(chunk.points);
    // The map writes straight into result.region_of, so result may be moved away only after the
    // last use of the map.
    ChunkRegionMap map(scratch.local_index, result.region_of);
    scratch.joined.use_bitmap(cloud.points.size());
    {
        StageTimer timer(Stage::absorption);
        absorb_chunk_leftovers(regions, remaining, cloud, threads, p, map, scratch.joined);
    }
    // members() returns the set's own list, which end() clears, so the copy has to be taken first.
    result.unassigned = remaining.members();
    remaining.end();
    if (ctx.local_reassign_enabled) {
        StageTimer timer(Stage::local_reassignment);
        reassign_leftovers(cloud, threads, map, result.unassigned, regions, *ctx.grow_params,
                           nullptr, false, scratch.joined);
    }
    result.chunk_regions = std::move(regions);
    (*ctx.results)[ctx.chunk_index] = std::move(result);

    // The atomic increment gives each finishing chunk its own n. With 25 chunks the stride is 2,
    // so lines appear for 1, every even number and 25; below 20 chunks the stride is 1 and each
    // chunk logs.
    const uint64_t n = ctx.finished_chunks->fetch_add(1, std::memory_order_relaxed) + 1;
    const uint64_t count = ctx.chunks->size();
    const uint64_t stride = std::max<uint64_t>(1, count / 10);
    if (n == 1 || n == count || n % stride == 0) {
        std::lock_guard<std::mutex> lock(*ctx.log_mutex);
        write_console_line("[floodfacet] Stage 3/6: segmented chunks " + std::to_string(n) + "/" +
                           std::to_string(count));
    }
}

}  // namespace

// Until the window is full, outcomes are appended; afterwards each replaces the oldest, and
// failures_ stays a running sum. With 1, 0, 1 in a window of 3, a new 0 overwrites the first 1 and
// the rate falls from 2/3 to 1/3.
void FailRateWindow::record(uint8_t outcome) {
    const uint64_t w = outcomes_.size();
    if (fill_ < w) {
        outcomes_[fill_] = outcome;
        ++fill_;
        failures_ += outcome;
    } else {
        failures_ -= outcomes_[position_];
        outcomes_[position_] = outcome;
        failures_ += outcome;
        position_ = (position_ + 1) % w;
    }
}

// Divides by the outcomes recorded so far, not the window size; with none recorded the rate is 0.
float FailRateWindow::rate() const {
    if (fill_ == 0) return 0.0f;
    return static_cast<float>(failures_) / static_cast<float>(fill_);
}

void chunk_progress_callback(ProgressState* progress, uint64_t chunk_index,
                             const FloodfacetRuntime& rt) {
    if (progress == nullptr) return;
    // During growth only attempts 25, 50 and so on reach the mutex; the final report always
    // passes.
    if (!rt.growing_finished && rt.attempts % 25 != 0) return;
    progress->report_chunk(static_cast<size_t>(chunk_index), static_cast<int64_t>(rt.attempts),
                           static_cast<int64_t>(rt.region_count),
                           static_cast<int64_t>(rt.remaining_count), rt.fail_rate,
                           rt.fail_threshold, rt.growing_finished);
}

void segment_chunk(const ChunkWorkerContext& ctx) {
    {
        // After a failure the run ends with it: no further chunk is started, and a thread's
        // scratch is not used again after its chunk failed.
        std::lock_guard<std::mutex> lock(*ctx.error_mutex);
        // Returning here also skips finish_chunk, so the done count does not advance for chunks
        // that were never started. Chunks already running continue.
        if (*ctx.first_error) return;
    }
    try {
        WorkerScratch& scratch = (*ctx.scratch)[ctx.thread];
        // The grid serves exact searches; approximate ones keep the KD-tree's approximation.
        if (ctx.grow_params->search_radius_approx > 0.0f)
            run_chunk(ctx, scratch, *scratch.tree_search);
        else
            run_chunk(ctx, scratch, scratch.search);
        // Reached only when run_chunk did not throw, so a failed chunk is not counted as done.
        if (ctx.progress) ctx.progress->finish_chunk(static_cast<size_t>(ctx.chunk_index));
    } catch (...) {
        std::lock_guard<std::mutex> lock(*ctx.error_mutex);
        // Only the first exception is kept; later ones from other chunks are dropped.
        if (!*ctx.first_error) *ctx.first_error = std::current_exception();
    }
}

}  // namespace floodfacet
