// Factorization of integer labels into dense ids.
#pragma once

#include "numerics/linalg.hpp"
#include "numerics/parallel.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vexa {

// Dense ids per line (segment or unit numbers), or integer labels.
using LineIds = arma::Col<std::int64_t>;

// Integer labels as dense ids in order of first appearance: ids[i] is the
// number of distinct labels met before labels[i]'s first occurrence, and
// `distinct` lists the labels in that order.
//
// Domain: any labels, any length (empty included).
// Work: labels spanning a range of at most max(2n, 2^16) values index a
// table directly (O(n) time, O(range) memory); others are hashed into an
// open-addressing table kept at most a quarter full (O(n) expected time
// whatever the labels: the hash is seeded per process, so no fixed set of
// labels collides; O(distinct) memory).
// Cancellation: checks every 65,536 labels, through `progress` when run as
// a part of run_parts / run_tasks, else through the cancellation hook.
// Errors: `cancelled`; std::bad_alloc.
struct Factorized {
    LineIds ids;
    LineIds distinct;
};
Factorized factorize_labels(const LineIds& labels, part_progress* progress = nullptr);

// factorize_labels with the hash seed given, storing in *probes (when not
// null) the number of hash-table slots read while looking labels up (0 when
// the labels index a table directly): a measure of collisions, for tests.
// The ids never depend on the seed.
Factorized factorize_seeded(const LineIds& labels, std::uint64_t seed, part_progress* progress,
                            std::uint64_t* probes);

// A column of text labels, read in batches. read(first, count, out) stores
// the bytes of labels first, ..., first + count - 1 in out[0], ...,
// out[count - 1] and returns true, or returns false when one of them is not
// text (a missing value, or a label of another kind). Two labels are equal
// when their bytes are. The bytes stay in place while the column exists.
class TextColumn {
  public:
    virtual ~TextColumn() = default;
    virtual arma::uword size() const = 0;
    virtual bool read(arma::uword first, arma::uword count, std::string_view* out) const = 0;
    // Whether read may run on several threads at once.
    virtual bool concurrent() const { return false; }
};

// Text in Arrow's layout: label i is the bytes data[offsets[i]] up to
// data[offsets[i + 1]] (n labels, n + 1 offsets).
// Errors: std::invalid_argument, from read, for offsets that decrease or
// leave the `size` bytes of data.
template <class Offset> class OffsetText final : public TextColumn {
  public:
    OffsetText(const Offset* offsets, arma::uword n, const char* data, std::size_t size)
        : offsets_(offsets), n_(n), data_(data), size_(size) {}
    arma::uword size() const override { return n_; }
    bool read(arma::uword first, arma::uword count, std::string_view* out) const override;
    bool concurrent() const override { return true; }

  private:
    const Offset* offsets_;
    arma::uword n_;
    const char* data_;
    std::size_t size_;
};

// Columns of text joined end to end (an Arrow column in several chunks, read
// in place): label i of the whole is label i - s of the chunk that starts at
// row s. The chunks stay the caller's and must outlive this column. It may
// be read concurrently when every chunk may.
// Errors: those of the chunks' read.
class ChunkedText final : public TextColumn {
  public:
    explicit ChunkedText(std::vector<const TextColumn*> chunks);
    arma::uword size() const override { return start_.back(); }
    bool read(arma::uword first, arma::uword count, std::string_view* out) const override;
    bool concurrent() const override { return concurrent_; }

  private:
    std::vector<const TextColumn*> chunks_;
    std::vector<arma::uword> start_; // row of each chunk's first label, then the size
    bool concurrent_ = true;
};

// Fixed-width text (NumPy's bytes and str arrays): label i is the `width`
// bytes from data + i * width, less its trailing zero characters of `unit`
// bytes each (1 for bytes, 4 for str), which NumPy does not count as part of
// the value. `width` is a multiple of `unit`.
class FixedText final : public TextColumn {
  public:
    FixedText(const char* data, arma::uword n, std::size_t width, std::size_t unit)
        : data_(data), n_(n), width_(width), unit_(unit) {}
    arma::uword size() const override { return n_; }
    bool read(arma::uword first, arma::uword count, std::string_view* out) const override;
    bool concurrent() const override { return true; }

  private:
    const char* data_;
    arma::uword n_;
    std::size_t width_, unit_;
};

// Text labels as dense ids in order of first appearance, as for integer
// labels, with `first` the row of each distinct label's first appearance
// (the labels themselves are the caller's to take).
//
// Domain: any column, any length (empty included).
// Work: one pass; each label is hashed (seeded per process, as above) into
// an open-addressing table of the distinct labels kept at most half full; a
// label equal to the one before needs no look-up. O(total bytes) expected
// time, O(distinct) memory besides the ids. A column that can be read
// concurrently is split into runs of at least 2^20 lines on up to `threads`
// threads (each run's table then joins the first's, in order); the result
// does not depend on the threads.
// Returns nullopt when the column reports a label that is not text.
// Cancellation: checks every 65,536 labels, as run_parts does.
// Errors: `cancelled`; the column's own errors; std::length_error beyond
// 2^40 - 1 distinct labels; std::bad_alloc.
struct TextFactorized {
    LineIds ids;
    LineIds first;
};
std::optional<TextFactorized> factorize_text(const TextColumn& labels, unsigned threads = 1);

} // namespace vexa
