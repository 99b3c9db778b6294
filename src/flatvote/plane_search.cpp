/*
 * Finds planes one after another by random sampling. For each plane sample_plane draws point
 * triples, turns them into hypotheses and keeps the one with the most inliers; run_plane_search
 * then reduces these to their largest connected group, refits the plane to it, labels its points
 * and removes them from the active set. The buffers and the random engine carry over from plane to
 * plane, so the number of draws made for one plane affects the later ones. The search ends when
 * too few points remain or a plane falls short, and a refused report or cancel check returns what
 * was found so far.
 */
#include "flatvote/plane_search.hpp"

#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <utility>

#include "flatvote/connectivity.hpp"
#include "flatvote/geometry.hpp"
#include "flatvote/inlier_pass.hpp"

namespace flatvote {
namespace {

constexpr uint64_t kNoBound = std::numeric_limits<uint64_t>::max();

// Uniform integer in [0, n-1]: the low bits of one output (two outputs beyond 32 bits), with
// rejection of values not below n.
uint64_t draw_index(std::mt19937& engine, uint64_t n) {
    const uint64_t top = n - 1;
    // For n = 5, top is 4, w is 3 and the mask is 7, so 5, 6 and 7 are drawn again. n must be at
    // least 1: for 0 no value could pass the test below.
    const int w = top == 0 ? 0 : 64 - __builtin_clzll(top);
    for (;;) {
        uint64_t v;
        if (w <= 32) {
            const uint64_t mask = w == 32 ? 0xffffffffULL : ((uint64_t(1) << w) - 1);
            v = uint64_t(engine()) & mask;
        } else {
            const int hi_bits = w / 2, lo_bits = w - hi_bits;
            const uint64_t hi = uint64_t(engine()) & ((uint64_t(1) << hi_bits) - 1);
            const uint64_t lo = uint64_t(engine()) & ((uint64_t(1) << lo_bits) - 1);
            v = (hi << lo_bits) | lo;
        }
        if (v < n) return v;
    }
}

// Iterations needed to draw an all-inlier triple with the given probability of failure, for a
// candidate of c inliers among a active points.
uint64_t adaptive_bound(uint64_t c, uint64_t a, double log_probability) {
    if (c < 3) return kNoBound;
    const double w = double(c) / double(a);
    const double w3 = w * (w * w);
    if (w3 <= 0) return kNoBound;
    if (w3 >= 1) return 1;
    // log1p keeps a small w3 from being lost in 1 - w3. For 500 of 1000 points w3 is 0.125 and l
    // about -0.1335; with a failure probability of 0.01 (logarithm about -4.605) the ratio is
    // about 34.5, giving 35 iterations.
    const double l = std::log1p(-w3);
    if (!std::isfinite(l) || !(l < 0)) return kNoBound;
    const double r = log_probability / l;
    if (!(std::isfinite(r) && r >= 1)) return 1;
    const double up = std::ceil(r);
    // 2^64 does not fit in uint64_t, so a bound that large counts as none.
    return up >= 18446744073709551616.0 ? kNoBound : uint64_t(up);
}

// The plane through three active points, when it is well defined and agrees with their normals.
bool make_hypothesis(const ActiveSet& s, size_t ia, size_t ib, size_t ic, float cos_threshold,
                     Hypothesis& h) {
    const Point3f pa = s.point(ia), pb = s.point(ib), pc = s.point(ic);
    const Point3f e{pb.x - pa.x, pb.y - pa.y, pb.z - pa.z};
    const Point3f f{pc.x - pa.x, pc.y - pa.y, pc.z - pa.z};
    Point3f n{std::fma(e.y, f.z, -(e.z * f.y)), std::fma(e.z, f.x, -(e.x * f.z)),
              std::fma(e.x, f.y, -(e.y * f.x))};
    const float len = length3(n.x, n.y, n.z);
    // Coincident or nearly collinear points give a cross product too short to fix a direction; the
    // negated test also rejects NaN.
    if (!(len >= 1e-8f)) return false;
    n = {n.x / len, n.y / len, n.z / len};
    for (size_t i : {ia, ib, ic})
        if (!(std::fabs(dot_fma(s.normal(i), n)) >= cos_threshold)) return false;
    const Point3f m{((pa.x + pb.x) + pc.x) / 3.0f, ((pa.y + pb.y) + pc.y) / 3.0f,
                    ((pa.z + pb.z) + pc.z) / 3.0f};
    h = {n, dot_fma(n, m)};
    return true;
}

// Buffers reused across planes.
struct Workspace {
    std::vector<uint32_t> candidate, best;  // active positions
    std::vector<uint32_t> inliers, largest;  // point indices
    Eigen::Matrix<float, Eigen::Dynamic, 3> offsets;
    ComponentWorkspace component;
};

// PCA plane of the given points; false when the solver fails or the normal degenerates.
bool refit_plane(const PointCloud& cloud, const std::vector<uint32_t>& members, Workspace& w,
                 DetectedPlane& plane) {
    const size_t k = members.size();
    float sx = 0, sy = 0, sz = 0;
    for (uint32_t i : members) {
        sx += cloud.points[i].x;
        sy += cloud.points[i].y;
        sz += cloud.points[i].z;
    }
    const float kf = static_cast<float>(k);
    const Point3f c{sx / kf, sy / kf, sz / kf};
    w.offsets.resize(static_cast<Eigen::Index>(k), 3);
    for (size_t r = 0; r < k; ++r) {
        const Point3f& p = cloud.points[members[r]];
        w.offsets(r, 0) = p.x - c.x;
        w.offsets(r, 1) = p.y - c.y;
        w.offsets(r, 2) = p.z - c.z;
    }
    // The scatter is left undivided by k, since scaling changes the eigenvalues but not the
    // eigenvectors.
    const Eigen::Matrix3f scatter = w.offsets.transpose() * w.offsets;
    Point3f normal;
    if (!normal_from_scatter(scatter, normal)) return false;
    plane.centroid = c;
    plane.normal = normal;
    // d has the opposite sign to the offset of a Hypothesis: for normal (0, 0, 1) and centroid (0,
    // 0, 2) it is -2, so n . x + d = 0 on the plane.
    plane.d = -dot_fma(normal, c);
    plane.members.assign(members.begin(), members.end());
    return true;
}

// Samples hypotheses for one plane until the adaptive cap (once the best support reaches
// min_points) or the iteration limit; leaves the best inliers in w.best[0, best_len). False when
// a report or the cancel check asked to stop.
template <class Send>
bool sample_plane(const ActiveSet& active, const PlaneSearchParams& params, std::mt19937& engine,
                  const std::string& searching, Send& send,
                  const PlaneSearchCancelCheck& keep_going, Workspace& w, size_t& best_len) {
    const size_t a = active.size();
    const uint64_t max_iterations = params.max_iterations_per_plane;
    w.candidate.resize(a);
    w.best.resize(a);
    best_len = 0;
    uint64_t cap = max_iterations;
    for (uint64_t t = 1;; ++t) {
        // Passing the cap alone does not end the sampling: with a best support below min_points it
        // goes on to max_iterations.
        if (t > cap && best_len >= params.min_points) return true;
        const uint64_t ia = draw_index(engine, a);
        const uint64_t ib = draw_index(engine, a);
        const uint64_t ic = draw_index(engine, a);
        Hypothesis h;
        const bool sampled = ia != ib && ic != ia && ic != ib &&
                             make_hypothesis(active, ia, ib, ic, params.normal_cos_threshold, h);
        if (sampled) {
            // Only a strictly longer list can win, so the pass may stop once it cannot be.
            const size_t c = count_inliers(active, h, params.epsilon, params.normal_cos_threshold,
                                           best_len, w.candidate.data());
            if (c > best_len) {
                const uint64_t next_cap =
                    std::min(adaptive_bound(c, a, params.log_probability), max_iterations);
                // The report goes out before the swap, so a stop here leaves the previous best in
                // place.
                if (!send(searching, c, false)) return false;
                // The old best becomes the buffer that the next pass overwrites, so no list is
                // copied.
                std::swap(w.candidate, w.best);
                best_len = c;
                cap = next_cap;
            } else if (t % 100 == 0 && !send(searching, best_len, false)) {
                return false;
            }
        } else if (t % 100 == 0 && !keep_going()) {
            return false;
        }
        if (t == max_iterations) return true;
    }
}

}  // namespace
}  // namespace flatvote

PlaneSearchResult run_plane_search(const PointCloud& cloud,
                                   const PlaneSearchParams& params,
                                   const PlaneSearchReport& report,
                                   const PlaneSearchCancelCheck& keep_going) {
    using namespace flatvote;
    PlaneSearchResult result;
    result.labels.assign(cloud.points.size(), -1);
    ActiveSet active = ActiveSet::from_points(cloud.points);
    std::mt19937 engine(params.seed);
    uint64_t assigned = 0;

    auto send = [&](std::string stage, uint64_t support, bool finished) {
        FlatvoteRuntime rt;
        rt.stage = std::move(stage);
        rt.planes_found = result.planes.size();
        rt.active_points_remaining = active.size();
        rt.current_best_support = support;
        rt.points_assigned = assigned;
        rt.finished = finished;
        return report(rt);
    };
    auto stop = [&]() {
        result.cancelled = true;
        return std::move(result);
    };

    if (!send("Searching plane 1...", 0, false)) return stop();
    active.take_normals(cloud.normals);

    Workspace w;
    for (;;) {
        const size_t a = active.size();
        // This also keeps draw_index from being asked for an index among 0 points, given a
        // positive min_points.
        if (a < params.min_points) break;
        const std::string searching =
            "Searching plane " + std::to_string(result.planes.size() + 1) + "...";
        size_t best_len = 0;
        if (!sample_plane(active, params, engine, searching, send, keep_going, w, best_len))
            return stop();
        if (best_len < params.min_points) break;

        w.inliers.resize(best_len);
        // sample_plane yields positions in active, while the steps below index the cloud.
        for (size_t i = 0; i < best_len; ++i) w.inliers[i] = active.index[w.best[i]];
        largest_component(cloud.points, w.inliers, params.cluster_epsilon, w.component, w.largest);
        // Too small a group ends the whole search, not just the work on this plane.
        if (w.largest.size() < params.min_points) break;

        DetectedPlane plane;
        if (!refit_plane(cloud, w.largest, w, plane)) break;
        // Taken before push_back, so label i belongs to planes[i]. The labels are written first
        // because keep_unlabelled reads them to drop the new members; inliers outside the largest
        // group stay active for later planes.
        const int32_t label = static_cast<int32_t>(result.planes.size());
        for (uint32_t i : w.largest) result.labels[i] = label;
        active.keep_unlabelled(result.labels);
        assigned += w.largest.size();
        result.planes.push_back(std::move(plane));
        const std::string committed = "planes=" + std::to_string(result.planes.size()) +
                                      " | remaining=" + std::to_string(active.size());
        if (!send(committed, 0, false)) return stop();
    }
    // The answer to the final report is ignored, so it cannot mark the result as cancelled.
    send("Done", 0, true);
    return result;
}
