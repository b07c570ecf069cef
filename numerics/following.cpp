#include "numerics/following.hpp"

#include "numerics/cancel.hpp"
#include "numerics/parallel.hpp"
#include "numerics/paths.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace vexa {
namespace {

using namespace paths_detail;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One row of the result.
struct Row {
    std::int64_t segment, a, b, best_lag, n_compared;
    double best_distance, lag0_distance, p_value;
};

// SplitMix64 (Steele, Lea and Flood, "Fast splittable pseudorandom number
// generators", OOPSLA 2014): the shuffles' generator, the same on every
// platform (std::shuffle's algorithm is not).
struct SplitMix {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // Uniform in 0 .. bound-1 (bound >= 1), by Lemire's multiply and reject.
    std::uint64_t below(std::uint64_t bound) {
        unsigned __int128 x = (unsigned __int128)next() * bound;
        auto low = std::uint64_t(x);
        if (low < bound) {
            const std::uint64_t floor = (0 - bound) % bound;
            while (low < floor) {
                x = (unsigned __int128)next() * bound;
                low = std::uint64_t(x);
            }
        }
        return std::uint64_t(x >> 64);
    }
};

std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
    SplitMix g{h ^ (v + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2))};
    return g.next();
}

// One unit's lines within the segment being walked.
struct Speaker {
    std::vector<std::uint32_t> at;    // positions within the segment, ascending
    std::vector<std::uint32_t> lines; // table rows, in the same order
    // Index of the latest line at or before each time t, stored at t + L for
    // t = -L .. len - 1 + L: -1 before the first line, the last line after
    // the segment's end.
    std::vector<std::int32_t> latest;
};

struct SweepOut {
    std::int64_t best_lag = 0, n_compared = 0;
    double best = kNaN, lag0 = kNaN;
};

// The core's sweep, for integer times: A's points (ax, ay) at positions
// `at`, B's points (bx, by) at positions `bt`, found through B's `latest`
// table. Point by point of A: the lags with a partner are a prefix of
// 0 .. 2L (the partner's time falls as the lag grows, and before B's first
// line there is none), their partners a run of B's lines; the distances to
// that run are computed once, then each lag's sum takes its partner's. Each
// lag's sum still runs over A's points in order, adding the same distances
// as the core does; counts come from where each prefix stops. `sums`,
// `counts` and `dist` are work space.
SweepOut sweep(const double* ax, const double* ay, const std::vector<std::uint32_t>& at,
               const double* bx, const double* by, const std::vector<std::uint32_t>& bt,
               const std::vector<std::int32_t>& latest, std::int64_t L, std::vector<double>& sums,
               std::vector<std::int64_t>& counts, std::vector<double>& dist,
               part_progress& progress) {
    SweepOut out;
    const auto m = std::size_t(2 * L + 1);
    sums.assign(m, 0.0);
    counts.assign(m + 1, 0);
    if (dist.size() < bt.size()) dist.resize(bt.size());
    progress.add(at.size() * m);
    const std::int64_t first_b = bt.empty() ? std::numeric_limits<std::int64_t>::max() : bt[0];
    for (std::size_t j = 0; j < at.size(); ++j) {
        // Lag index i pairs with time at[j] + L - i, which has a partner
        // while it is >= B's first time.
        const std::int64_t reach = std::int64_t(at[j]) + L - first_b + 1;
        if (reach <= 0) {
            ++counts[0];
            continue;
        }
        const auto stop = std::size_t(std::min<std::int64_t>(reach, std::int64_t(m)));
        ++counts[stop];
        // The partner at lag i - L: time at[j] + L - i, stored at at[j] + 2L - i.
        const std::int32_t* partner = latest.data() + at[j] + 2 * L;
        const std::int32_t k_hi = partner[0];
        const std::int32_t k_lo = partner[-std::ptrdiff_t(stop - 1)];
        for (std::int32_t k = k_lo; k <= k_hi; ++k) {
            const double dx = ax[j] - bx[k];
            const double dy = ay[j] - by[k];
            dist[std::size_t(k)] = std::sqrt(dx * dx + dy * dy);
        }
        for (std::size_t i = 0; i < stop; ++i)
            sums[i] += dist[std::size_t(partner[-std::ptrdiff_t(i)])];
    }
    // counts[s] holds the points whose prefix stops at s; lag i has the
    // points whose prefix runs past it.
    std::int64_t past = 0, above = counts[m];
    for (std::size_t i = m; i-- > 0;) {
        past += above;
        above = counts[i];
        counts[i] = past;
    }
    double best = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < m; ++i) {
        if (counts[i] == 0) continue;
        const double mean = sums[i] / double(counts[i]);
        if (std::int64_t(i) == L) out.lag0 = mean;
        if (best > mean) {
            best = mean;
            out.best_lag = std::int64_t(i) - L;
            out.n_compared = counts[i];
        }
    }
    if (!std::isinf(best)) out.best = best;
    return out;
}

void check_pairs(const LineIds* a, const LineIds* b, std::int64_t n_units) {
    if ((a == nullptr) != (b == nullptr) || (a != nullptr && a->n_elem != b->n_elem))
        throw std::invalid_argument("follow_paths: pairs_a and pairs_b must be given together, "
                                    "of equal lengths");
    if (a == nullptr) return;
    for (const LineIds* p : {a, b})
        for (arma::uword i = 0; i < p->n_elem; ++i)
            if ((*p)[i] < 0 || (*p)[i] >= n_units)
                throw std::out_of_range("follow_paths: pair " + std::to_string(i) + " names unit " +
                                        std::to_string((*p)[i]) + ", outside 0 .. " +
                                        std::to_string(n_units - 1));
}

} // namespace

FollowingRows follow_paths(const arma::mat& points, const LineIds& units, std::int64_t n_units,
                           const LineIds& segments, std::int64_t n_segments, const LineIds* pairs_a,
                           const LineIds* pairs_b, int max_lag, const FollowingNull* null,
                           unsigned threads) {
    const char* who = "follow_paths";
    const arma::uword n = points.n_cols;
    if (n >= (arma::uword(1) << 32)) throw std::length_error("follow_paths: 2^32 lines or more");
    if (points.n_rows < 2)
        throw std::invalid_argument("follow_paths: points must have at least 2 rows (x, y); got " +
                                    std::to_string(points.n_rows));
    check_ids(who, "units", units, n, n_units);
    check_ids(who, "segments", segments, n, n_segments);
    check_pairs(pairs_a, pairs_b, n_units);
    const std::int64_t L = std::max(max_lag, 1);
    arma::uword k = 0;
    if (null != nullptr) {
        const arma::uword c = null->presence.n_rows;
        k = c * (c > 0 ? c - 1 : 0) / 2;
        if (null->presence.n_cols != n || null->centre.n_elem != k || null->loadings.n_rows != k ||
            null->loadings.n_cols < 2 || null->window < 0 || null->permutations < 0)
            throw std::invalid_argument(
                "follow_paths: the null model needs presence of one column per line, centre and "
                "loadings of one row per connection (at least 2 loadings columns), window >= 0 "
                "and permutations >= 0");
    }
    const bool with_null = null != nullptr && null->permutations > 0;

    // Given pairs by unit a: given[first[a] .. first[a+1]).
    std::vector<std::uint64_t> first;
    std::vector<std::int64_t> given;
    if (pairs_a != nullptr) {
        first.assign(std::size_t(n_units) + 1, 0);
        for (arma::uword i = 0; i < pairs_a->n_elem; ++i) ++first[std::size_t((*pairs_a)[i]) + 1];
        for (std::size_t u = 0; u < std::size_t(n_units); ++u) first[u + 1] += first[u];
        std::vector<std::uint64_t> next(first.begin(), first.end() - 1);
        given.resize(pairs_a->n_elem);
        for (arma::uword i = 0; i < pairs_a->n_elem; ++i)
            given[next[std::size_t((*pairs_a)[i])]++] = (*pairs_b)[i];
    }

    const BySegment by = group_by_segment(segments, n_segments);
    // Loadings rows of x and y, connection by connection, and the centre's
    // place, for the rebuilt paths.
    arma::mat lt;
    double cx = 0.0, cy = 0.0;
    if (with_null) {
        lt = null->loadings.cols(0, 1).t();
        const arma::rowvec c2 = null->centre.t() * null->loadings.cols(0, 1);
        cx = c2[0];
        cy = c2[1];
    }

    std::vector<std::vector<Row>> found(static_cast<std::size_t>(n_segments));
    std::atomic<std::int64_t> next_segment{0};
    // A thread is worth starting for a few thousand lines' sweeps.
    const std::uint64_t rounds = 1 + std::uint64_t(with_null ? null->permutations : 0);
    const unsigned parts = parts_for(threads, std::uint64_t(n) * rounds, std::uint64_t(1) << 12,
                                     std::uint64_t(n_segments));
    run_parts(parts, [&](unsigned, part_progress& progress) {
        std::vector<std::int64_t> slot(std::size_t(n_units), -1);
        std::vector<Speaker> speakers;
        std::vector<std::int64_t> present;
        std::vector<double> xs, ys, rx, ry; // points by speaker order; a's rebuilt points
        std::vector<std::uint64_t> pair_at; // line vectors of the segment: CSR
        std::vector<std::uint32_t> pair_ids, scratch_pairs, order, counts;
        std::vector<std::uint64_t> scratch;
        std::vector<std::size_t> start; // each speaker's first entry in xs, ys
        std::vector<double> sums, dist;
        std::vector<std::int64_t> lag_counts;
        for (std::int64_t s = next_segment++; s < n_segments; s = next_segment++) {
            const std::uint64_t lo = by.offsets[std::size_t(s)],
                                hi = by.offsets[std::size_t(s) + 1];
            const auto len = std::size_t(hi - lo);
            if (len == 0) continue;
            // Lags beyond the segment change nothing: from lag len on, no A
            // time has a partner; at lag -(len - 1) and below, every A time's
            // partner is B's last line, so those means are equal and the
            // most negative, -L, wins their tie. Sweep -Ls .. Ls and map -Ls
            // to -L: the tables stay O(len) whatever max_lag is.
            const std::int64_t Ls = std::min(L, std::int64_t(len));
            present.clear();
            for (std::uint64_t p = lo; p < hi; ++p) {
                const auto u = units[by.lines[p]];
                if (slot[std::size_t(u)] < 0) {
                    slot[std::size_t(u)] = 0;
                    present.push_back(u);
                }
            }
            std::sort(present.begin(), present.end());
            if (speakers.size() < present.size()) speakers.resize(present.size());
            for (std::size_t q = 0; q < present.size(); ++q) {
                slot[std::size_t(present[q])] = std::int64_t(q);
                speakers[q].at.clear();
                speakers[q].lines.clear();
                speakers[q].latest.assign(len + 2 * std::size_t(Ls), -1);
            }
            for (std::uint64_t p = lo; p < hi; ++p) {
                Speaker& sp = speakers[std::size_t(slot[std::size_t(units[by.lines[p]])])];
                sp.at.push_back(std::uint32_t(p - lo));
                sp.lines.push_back(by.lines[p]);
            }
            start.assign(present.size() + 1, 0);
            xs.clear();
            ys.clear();
            for (std::size_t q = 0; q < present.size(); ++q) {
                Speaker& sp = speakers[q];
                // Line j is the latest from its time to the next line's
                // (the last one to the table's end); before the first, -1.
                std::int32_t* latest = sp.latest.data() + Ls;
                for (std::size_t j = 0; j < sp.at.size(); ++j) {
                    const std::size_t until =
                        j + 1 < sp.at.size() ? sp.at[j + 1] : len + std::size_t(Ls);
                    std::fill(latest + sp.at[j], latest + until, std::int32_t(j));
                }
                for (const std::uint32_t i : sp.lines) {
                    xs.push_back(points(0, i));
                    ys.push_back(points(1, i));
                }
                start[q + 1] = xs.size();
            }
            progress.add(len * present.size());

            if (with_null) {
                // The line vectors of the segment, by position.
                const arma::uword c = null->presence.n_rows;
                Windows win(c, null->window, {std::uint64_t(len)});
                scratch.assign(2 * win.words(), 0);
                scratch_pairs.resize(std::max<arma::uword>(k, 1));
                pair_at.assign(len + 1, 0);
                pair_ids.clear();
                for (std::size_t t = 0; t < len; ++t) {
                    win.push(0, null->presence.colptr(by.lines[lo + t]), scratch.data(),
                             scratch.data() + win.words());
                    const unsigned np = line_pairs(scratch.data(), scratch.data() + win.words(),
                                                   win.words(), scratch_pairs.data());
                    pair_ids.insert(pair_ids.end(), scratch_pairs.begin(),
                                    scratch_pairs.begin() + np);
                    pair_at[t + 1] = pair_ids.size();
                }
                counts.assign(k, 0);
            }

            std::vector<Row>& rows = found[std::size_t(s)];
            const auto one = [&](std::size_t qa, std::size_t qb) {
                const Speaker& A = speakers[qa];
                const Speaker& B = speakers[qb];
                const double* bx = xs.data() + start[qb];
                const double* by_ = ys.data() + start[qb];
                const SweepOut obs =
                    sweep(xs.data() + start[qa], ys.data() + start[qa], A.at, bx, by_, B.at,
                          B.latest, Ls, sums, lag_counts, dist, progress);
                const std::int64_t best_lag = Ls < L && obs.best_lag == -Ls ? -L : obs.best_lag;
                double p_value = kNaN;
                if (with_null && obs.n_compared > 0) {
                    SplitMix rng{
                        mix(mix(mix(null->seed, std::uint64_t(s)), std::uint64_t(present[qa])),
                            std::uint64_t(present[qb]))};
                    const std::size_t na = A.at.size();
                    order.resize(na);
                    for (std::size_t j = 0; j < na; ++j) order[j] = A.at[j];
                    rx.resize(na);
                    ry.resize(na);
                    std::int64_t not_above = 0;
                    for (std::int64_t r = 0; r < null->permutations; ++r) {
                        for (std::size_t j = na; j > 1; --j)
                            std::swap(order[j - 1], order[rng.below(j)]);
                        // a's running network over the shuffled lines, placed
                        // as running_paths places it (x and y only).
                        std::fill(counts.begin(), counts.end(), 0U);
                        double q = 0.0, px = 0.0, py = 0.0;
                        for (std::size_t j = 0; j < na; ++j) {
                            for (std::uint64_t e = pair_at[order[j]]; e < pair_at[order[j] + 1];
                                 ++e) {
                                const std::uint32_t id = pair_ids[e];
                                q += 2.0 * double(counts[id]) + 1.0;
                                ++counts[id];
                                px += lt(0, id);
                                py += lt(1, id);
                            }
                            const double norm = std::sqrt(q);
                            rx[j] = (q > 0.0 ? px / norm : 0.0) - cx;
                            ry[j] = (q > 0.0 ? py / norm : 0.0) - cy;
                        }
                        progress.add(pair_at[len] / std::max<std::size_t>(len, 1) * na);
                        const SweepOut nul = sweep(rx.data(), ry.data(), A.at, bx, by_, B.at,
                                                   B.latest, Ls, sums, lag_counts, dist, progress);
                        not_above += nul.best <= obs.best;
                    }
                    p_value = double(1 + not_above) / double(1 + null->permutations);
                }
                rows.push_back(Row{s, present[qa], present[qb], best_lag, obs.n_compared, obs.best,
                                   obs.lag0, p_value});
            };
            if (pairs_a == nullptr) {
                for (std::size_t qa = 0; qa < present.size(); ++qa)
                    for (std::size_t qb = qa + 1; qb < present.size(); ++qb) one(qa, qb);
            } else {
                for (std::size_t qa = 0; qa < present.size(); ++qa) {
                    const auto a = std::size_t(present[qa]);
                    for (std::uint64_t g = first[a]; g < first[a + 1]; ++g) {
                        const std::int64_t qb = slot[std::size_t(given[g])];
                        if (qb >= 0) one(qa, std::size_t(qb));
                    }
                }
            }
            for (std::size_t q = 0; q < present.size(); ++q) slot[std::size_t(present[q])] = -1;
        }
    });

    std::size_t total = 0;
    for (const auto& rows : found) total += rows.size();
    FollowingRows out;
    out.segment.set_size(total);
    out.unit_a.set_size(total);
    out.unit_b.set_size(total);
    out.best_lag.set_size(total);
    out.n_compared.set_size(total);
    out.best_distance.set_size(total);
    out.lag0_distance.set_size(total);
    out.p_value.set_size(total);
    std::size_t r = 0;
    for (const auto& rows : found) {
        for (const Row& row : rows) {
            out.segment[r] = row.segment;
            out.unit_a[r] = row.a;
            out.unit_b[r] = row.b;
            out.best_lag[r] = row.best_lag;
            out.n_compared[r] = row.n_compared;
            out.best_distance[r] = row.best_distance;
            out.lag0_distance[r] = row.lag0_distance;
            out.p_value[r] = row.p_value;
            ++r;
        }
    }
    return out;
}

} // namespace vexa
