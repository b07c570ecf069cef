#include "numerics/factorize.hpp"

#include "numerics/cancel.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <stdexcept>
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

inline std::uint64_t word_at(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

inline std::uint32_t half_at(const char* p) {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
}

// The last `left` bytes of s (1 to 7 of them, ending at end), as one word
// that differs whenever they do. Read by whole loads: the 8 bytes ending
// there when s has them, two overlapping 4-byte loads or three bytes
// otherwise. (A copy of `left` bytes into a word goes byte by byte through
// memory, and the load of the word then waits for the bytes to land.)
inline std::uint64_t tail_word(const char* end, std::size_t left, std::size_t size) {
    if (size >= 8) return word_at(end - 8) >> (8 * (8 - left));
    const char* p = end - left;
    if (left >= 4) return half_at(p) | (std::uint64_t(half_at(end - 4)) << 32);
    return std::uint64_t(static_cast<unsigned char>(p[0])) |
           std::uint64_t(static_cast<unsigned char>(p[left / 2])) << 8 |
           std::uint64_t(static_cast<unsigned char>(end[-1])) << 16;
}

// The seeded hash of a byte string: 8 bytes at a time, each word folded in
// by a multiply and a shift, the length and the seed at the start (so that
// strings differing only by trailing zero bytes differ), and `mix` at the
// end so that every byte reaches the top bits used as a slot.
inline std::uint64_t hash_text(std::string_view s, std::uint64_t seed) {
    const char* p = s.data();
    std::size_t left = s.size();
    std::uint64_t h = seed ^ (std::uint64_t(left) * 0x9e3779b97f4a7c15ULL);
    for (; left >= 8; p += 8, left -= 8) {
        h = (h ^ word_at(p)) * 0xbf58476d1ce4e5b9ULL;
        h ^= h >> 31;
    }
    if (left > 0) {
        h = (h ^ tail_word(p + left, left, s.size())) * 0x94d049bb133111ebULL;
        h ^= h >> 29;
    }
    return mix(h);
}

// Whether two labels are the same bytes. Labels are mostly short: up to 32
// bytes they are compared a word at a time inline (the last word overlapping
// the one before), which a call of memcmp would cost several times over.
inline bool same_text(std::string_view a, std::string_view b) {
    const std::size_t n = a.size();
    if (n != b.size()) return false;
    const char *p = a.data(), *q = b.data();
    if (p == q) return true;
    if (n >= 8) {
        if (n > 32) return std::memcmp(p, q, n) == 0;
        std::uint64_t differ = word_at(p + n - 8) ^ word_at(q + n - 8);
        for (std::size_t i = 0; i + 8 < n; i += 8) differ |= word_at(p + i) ^ word_at(q + i);
        return differ == 0;
    }
    if (n >= 4) return ((half_at(p) ^ half_at(q)) | (half_at(p + n - 4) ^ half_at(q + n - 4))) == 0;
    if (n == 0) return true;
    return p[0] == q[0] && p[n / 2] == q[n / 2] && p[n - 1] == q[n - 1];
}

} // namespace

template <class Offset>
bool OffsetText<Offset>::read(arma::uword first, arma::uword count, std::string_view* out) const {
    const Offset* at = offsets_ + first;
    for (arma::uword k = 0; k < count; ++k) {
        const Offset begin = at[k], end = at[k + 1];
        if (begin < 0 || end < begin || static_cast<std::uint64_t>(end) > size_) {
            throw std::invalid_argument("text offsets must increase within the data");
        }
        out[k] = std::string_view(data_ + begin, static_cast<std::size_t>(end - begin));
    }
    return true;
}

template class OffsetText<std::int32_t>;
template class OffsetText<std::int64_t>;

bool FixedText::read(arma::uword first, arma::uword count, std::string_view* out) const {
    for (arma::uword k = 0; k < count; ++k) {
        const char* item = data_ + (first + k) * width_;
        std::size_t size = width_;
        while (size >= unit_) {
            bool zero = true;
            for (std::size_t b = size - unit_; b < size; ++b) zero = zero && item[b] == 0;
            if (!zero) break;
            size -= unit_;
        }
        out[k] = std::string_view(item, size);
    }
    return true;
}

ChunkedText::ChunkedText(std::vector<const TextColumn*> chunks) : chunks_(std::move(chunks)) {
    start_.reserve(chunks_.size() + 1);
    start_.push_back(0);
    for (const TextColumn* chunk : chunks_) {
        start_.push_back(start_.back() + chunk->size());
        concurrent_ = concurrent_ && chunk->concurrent();
    }
}

bool ChunkedText::read(arma::uword first, arma::uword count, std::string_view* out) const {
    // The chunk holding row `first`: the last one starting at or before it.
    std::size_t c = static_cast<std::size_t>(
        std::upper_bound(start_.begin(), start_.end() - 1, first) - start_.begin() - 1);
    while (count > 0) {
        const arma::uword at = first - start_[c];
        const arma::uword take = std::min<arma::uword>(count, start_[c + 1] - first);
        if (take > 0 && !chunks_[c]->read(at, take, out)) return false;
        first += take;
        out += take;
        count -= take;
        ++c;
    }
    return true;
}

namespace {

// The distinct text labels met so far, in order of first appearance, with
// an open-addressing table of them kept at most half full.
class TextTable {
  public:
    // The id of label s of hash h (from text_hash), added as a new label
    // first met at `row` when absent.
    std::int64_t find_or_add(std::string_view s, std::uint64_t h, std::int64_t row) {
        const std::uint64_t tag = h << kIdBits;
        std::uint64_t at = h >> shift_;
        for (std::uint64_t e = slot_[at]; e != 0; e = slot_[at]) {
            if ((e & ~kIdMask) == tag && same_text(label((e & kIdMask) - 1), s)) {
                return static_cast<std::int64_t>((e & kIdMask) - 1);
            }
            at = (at + 1) & mask_;
        }
        if (first_.size() + 1 > kIdMask) throw std::length_error("too many distinct labels");
        Entry entry{{}, s.size(), bytes_.size()};
        std::memcpy(entry.head, s.data(), std::min(s.size(), kHead));
        if (s.size() > kHead) bytes_.insert(bytes_.end(), s.begin(), s.end());
        entries_.push_back(entry);
        first_.push_back(row);
        hashes_.push_back(h);
        slot_[at] = tag | first_.size();
        if (2 * first_.size() > slot_.size()) grow();
        return static_cast<std::int64_t>(first_.size() - 1);
    }
    // Where the slot of hash h is likely to be (for a prefetch).
    const void* near(std::uint64_t h) const { return &slot_[h >> shift_]; }
    // Fetches the label likely to be the one of hash h, once its slot is at
    // hand (a prefetch).
    void fetch_label(std::uint64_t h) const {
#if defined(__GNUC__)
        const std::uint64_t e = slot_[h >> shift_];
        if (e != 0) __builtin_prefetch(&entries_[(e & kIdMask) - 1]);
#else
        (void)h;
#endif
    }
    std::size_t size() const { return first_.size(); }
    std::string_view label(std::uint64_t k) const {
        const Entry& entry = entries_[k];
        return std::string_view(entry.size <= kHead ? entry.head : bytes_.data() + entry.start,
                                entry.size);
    }
    std::uint64_t hash(std::uint64_t k) const { return hashes_[k]; }
    const std::vector<std::int64_t>& first() const { return first_; }

  private:
    void grow() {
        std::vector<std::uint64_t> old(2 * slot_.size(), 0);
        old.swap(slot_);
        mask_ = slot_.size() - 1;
        --shift_;
        for (const std::uint64_t e : old) {
            if (e == 0) continue;
            std::uint64_t g = hashes_[(e & kIdMask) - 1] >> shift_;
            while (slot_[g] != 0) g = (g + 1) & mask_;
            slot_[g] = e;
        }
    }
    // A slot is 8 bytes: 1 + the label's id in the low kIdBits bits (0:
    // empty) and the low 64 - kIdBits bits of its hash above them, a tag
    // independent of the top bits that chose the slot. A look-up compares
    // bytes only when the tag matches (a false match once in 2^24 probes);
    // at 8 bytes a slot, twice as many fit in the processor's caches.
    static constexpr int kIdBits = 40;
    static constexpr std::uint64_t kIdMask = (std::uint64_t(1) << kIdBits) - 1;
    std::vector<std::uint64_t> slot_ = std::vector<std::uint64_t>(64, 0);
    std::uint64_t mask_ = 63;
    int shift_ = 64 - 6;
    // Each distinct label in 32 bytes (half a cache line): a label of up to
    // kHead bytes is held whole in `head`, so that a look-up compares it in
    // one place, fetched as soon as the slot names it; a longer one lies in
    // `bytes_` from `start` (the labels' bytes one after another, a compact
    // copy rather than the column's first appearance, far away in memory).
    static constexpr std::size_t kHead = 16;
    struct alignas(32) Entry {
        char head[kHead];
        std::size_t size;
        std::size_t start;
    };
    std::vector<Entry> entries_;
    std::vector<char> bytes_;
    std::vector<std::int64_t> first_;
    std::vector<std::uint64_t> hashes_;
};

// Marks a label equal to the one before it (no hash is ever this value).
constexpr std::uint64_t kRepeat = ~std::uint64_t(0);

inline std::uint64_t text_hash(std::string_view s, std::uint64_t seed) {
    return std::min(hash_text(s, seed), kRepeat - 1);
}

// Labels begin, ..., end - 1 of the column into `table`, their ids stored in
// ids[begin], ..., ids[end - 1]. False when a label is not text.
bool factorize_range(const TextColumn& labels, arma::uword begin, arma::uword end,
                     std::uint64_t seed, TextTable& table, std::int64_t* ids,
                     const std::function<void()>& check) {
    constexpr arma::uword kBatch = 4096; // divides kCheckLabels
    // Look-ups run this many labels behind the hashing, so that the slot a
    // label needs is on its way from memory when it is read.
    constexpr arma::uword kAhead = 16;
    std::vector<std::string_view> batch(std::min<arma::uword>(end - begin, kBatch));
    // Per label of the batch: its hash, or kRepeat for a label equal to the
    // one before it (lines of one segment or unit often come in runs).
    std::vector<std::uint64_t> hashes(batch.size());
    std::string_view previous;
    std::int64_t previous_id = -1;
    for (arma::uword at = begin; at < end; at += kBatch) {
        if ((at - begin) % kCheckLabels == 0) check();
        const arma::uword count = std::min(kBatch, end - at);
        if (!labels.read(at, count, batch.data())) return false;
        for (arma::uword k = 0; k < count; ++k) {
            const bool repeat = k > 0 ? same_text(batch[k], batch[k - 1])
                                      : previous_id >= 0 && same_text(batch[0], previous);
            hashes[k] = repeat ? kRepeat : text_hash(batch[k], seed);
        }
        for (arma::uword k = 0; k < count; ++k) {
#if defined(__GNUC__)
            if (k + kAhead < count) __builtin_prefetch(table.near(hashes[k + kAhead]));
#endif
            // Half way there, the slot has arrived: the label it names is
            // fetched next.
            if (k + kAhead / 2 < count && hashes[k + kAhead / 2] != kRepeat) {
                table.fetch_label(hashes[k + kAhead / 2]);
            }
            if (hashes[k] != kRepeat) {
                previous_id =
                    table.find_or_add(batch[k], hashes[k], static_cast<std::int64_t>(at + k));
            }
            ids[at + k] = previous_id;
        }
        previous = batch[count - 1];
    }
    return true;
}

} // namespace

std::optional<TextFactorized> factorize_text(const TextColumn& labels, unsigned threads) {
    const arma::uword n = labels.size();
    const std::uint64_t seed = process_seed();
    LineIds ids(n, arma::fill::none);
    // Columns that may be read concurrently split into runs of lines, one
    // per thread, each factorized on its own; the runs' tables then join
    // the first's in order, so ids and order are those of one pass.
    const unsigned parts =
        labels.concurrent() ? parts_for(threads, n, std::uint64_t(1) << 20, n) : 1;
    std::vector<TextTable> tables(parts);
    std::vector<char> text(parts, 1);
    const auto run = [&](unsigned p, const std::function<void()>& check) {
        const arma::uword begin = n * p / parts, end = n * (p + 1) / parts;
        text[p] = factorize_range(labels, begin, end, seed, tables[p], ids.memptr(), check);
    };
    if (parts == 1) {
        run(0, [] { check_cancel(); });
    } else {
        run_parts(parts, [&](unsigned p, part_progress& progress) {
            run(p, [&progress] { progress.check(); });
        });
    }
    for (char ok : text) {
        if (!ok) return std::nullopt;
    }
    TextTable& table = tables[0];
    for (unsigned p = 1; p < parts; ++p) {
        const TextTable& more = tables[p];
        std::vector<std::int64_t> id(more.size());
        for (std::size_t k = 0; k < more.size(); ++k) {
            id[k] = table.find_or_add(more.label(k), more.hash(k), more.first()[k]);
        }
        std::int64_t* run_ids = ids.memptr();
        for (arma::uword i = n * p / parts; i < n * (p + 1) / parts; ++i)
            run_ids[i] = id[run_ids[i]];
    }
    return TextFactorized{std::move(ids), LineIds(table.first().data(), table.first().size())};
}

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
                if (id % kCheckLabels == 0) check();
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
