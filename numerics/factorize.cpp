#include "numerics/factorize.hpp"

#include "numerics/cancel.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace vexa {
namespace {

// Labels between two checks for cancellation (well under a millisecond).
constexpr arma::uword kCheckLabels = arma::uword(1) << 16;

// The seed of the label hash: drawn once per process, so that no fixed set
// of labels can be made to collide (see factorize_seeded).
std::uint64_t process_seed() {
    static const std::uint64_t seed = [] {
        std::uint64_t s =
            static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        try {
            std::random_device device;
            s ^= (std::uint64_t(device()) << 32) ^ device();
        } catch (...) {
            // No entropy source: the clock alone still varies by process.
        }
        return s;
    }();
    return seed;
}

// A bijective mix of 64 bits (the finalizer of MurmurHash3): every input bit
// changes about half of the output bits, so the top bits used as a slot
// depend on all of the label and on the seed.
inline std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
}

} // namespace

Factorized factorize_seeded(const LineIds& labels, std::uint64_t seed, part_progress* progress,
                            std::uint64_t* probes) {
    const auto check = [progress] {
        if (progress != nullptr) {
            progress->check();
        } else {
            check_cancel();
        }
    };
    const arma::uword n = labels.n_elem;
    LineIds ids(n, arma::fill::none);
    std::vector<std::int64_t> distinct;
    std::uint64_t probed = 0;
    if (probes != nullptr) *probes = 0;
    if (n == 0) return {std::move(ids), LineIds()};
    const std::int64_t* label = labels.memptr();
    std::int64_t low = label[0], high = label[0];
    for (arma::uword i = 1; i < n; ++i) {
        low = std::min(low, label[i]);
        high = std::max(high, label[i]);
    }
    // Labels within a range of at most max(2n, 2^16) values (ids of people,
    // sessions, rows: the usual case) index a table of ids directly: one
    // load per label and a branch that is almost never taken. The table
    // takes at most 8 bytes per line.
    const std::uint64_t range = static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low);
    if (n < (arma::uword(1) << 31) &&
        range < std::max<std::uint64_t>(2 * std::uint64_t(n), std::uint64_t(1) << 16)) {
        workspace<std::int32_t> id_of(range + 1, -1);
        for (arma::uword i = 0; i < n; ++i) {
            if (i % kCheckLabels == 0) check();
            std::int32_t& id =
                id_of[static_cast<std::uint64_t>(label[i]) - static_cast<std::uint64_t>(low)];
            if (id < 0) {
                id = static_cast<std::int32_t>(distinct.size());
                distinct.push_back(label[i]);
            }
            ids[i] = id;
        }
        return {std::move(ids), LineIds(distinct.data(), distinct.size())};
    }
    // Otherwise an open-addressing hash table, kept at most a quarter full so
    // that a probe sequence rarely continues (its end is a branch the
    // processor cannot predict). Each slot holds a label and 1 + its id (0:
    // empty), so a probe reads one place; the table doubles when needed.
    struct Slot {
        std::int64_t label;
        std::uint64_t id1;
    };
    std::vector<Slot> slot(64, Slot{0, 0});
    std::uint64_t mask = slot.size() - 1;
    int shift = 64 - 6;
    // The seeded mix keeps probe sequences short whatever the labels: a
    // plain multiplicative hash sends labels built against its multiplier
    // (x = i / C modulo 2^64) all to one slot, and the table then fills
    // quadratically.
    auto home = [&](std::int64_t x) { return mix(static_cast<std::uint64_t>(x) ^ seed) >> shift; };
    for (arma::uword i = 0; i < n; ++i) {
        if (i % kCheckLabels == 0) check();
        const std::int64_t x = label[i];
        // Lines of one segment (or unit) often come in runs: a repeat of the
        // previous label needs no probe.
        if (i > 0 && x == label[i - 1]) {
            ids[i] = ids[i - 1];
            continue;
        }
        std::uint64_t h = home(x);
        ++probed;
        while (slot[h].id1 != 0 && slot[h].label != x) {
            h = (h + 1) & mask;
            ++probed;
        }
        if (slot[h].id1 != 0) {
            ids[i] = static_cast<std::int64_t>(slot[h].id1 - 1);
            continue;
        }
        ids[i] = static_cast<std::int64_t>(distinct.size());
        distinct.push_back(x);
        slot[h] = Slot{x, distinct.size()};
        if (4 * distinct.size() > slot.size()) {
            slot.assign(2 * slot.size(), Slot{0, 0});
            mask = slot.size() - 1;
            --shift;
            for (std::uint64_t id = 0; id < distinct.size(); ++id) {
                std::uint64_t g = home(distinct[id]);
                while (slot[g].id1 != 0) g = (g + 1) & mask;
                slot[g] = Slot{distinct[id], id + 1};
            }
        }
    }
    if (probes != nullptr) *probes = probed;
    return {std::move(ids), LineIds(distinct.data(), distinct.size())};
}

Factorized factorize_labels(const LineIds& labels, part_progress* progress) {
    return factorize_seeded(labels, process_seed(), progress, nullptr);
}

} // namespace vexa
