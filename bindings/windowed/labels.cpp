// vexa._windowed: factorization of text labels (numerics/factorize.hpp) held
// as NumPy object arrays of str, as Arrow strings (offsets and data) or as
// NumPy's fixed-width bytes and str arrays. Each returns (ids, first): dense
// ids per line in order of first appearance and the row of each distinct
// label's first appearance; the caller takes the labels at those rows.
#include "bindings/windowed/module.hpp"

#include <nanobind/stl/vector.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

namespace nb = nanobind;
using namespace nb::literals;

namespace vexa::windowed {
namespace {

using Bytes = nb::ndarray<const std::uint8_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using FixedBytes = nb::ndarray<const std::uint8_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
template <class T> using Offsets = nb::ndarray<const T, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

nb::object factorized(std::optional<vexa::TextFactorized>&& f) {
    if (!f) return nb::none();
    return nb::make_tuple(id_column(std::move(f->ids)), id_column(std::move(f->first)));
}

// The items of an object array: each must be a str (exactly; a subclass may
// compare otherwise), whose UTF-8 bytes are its text. Python keeps those
// bytes with the str (made once for a str beyond ASCII, kept until the str is
// freed). A string Python cannot encode (a lone surrogate) or any other item
// stops the factorization.
//
// Read with the interpreter lock held by the calling thread, which waits for
// the others: no other Python thread runs meanwhile, so the array's items
// and the strs stay as they are (short of a signal handler, run by the
// interrupt check, that rewrites this very array: as on one thread). An
// ASCII str holds its bytes in place, read without a call, on any thread; a
// str beyond ASCII needs the interpreter to encode it, so it is read on the
// calling thread only (`shared` false). On several threads (`shared` true) a
// str beyond ASCII stops every thread's reading and sets `beyond_ascii`: the
// caller then reads the column on one thread.
class StrItems final : public vexa::TextColumn {
  public:
    StrItems(PyObject* const* items, arma::uword n, bool shared)
        : items_(items), n_(n), shared_(shared) {}
    arma::uword size() const override { return n_; }
    bool concurrent() const override { return shared_; }
    bool beyond_ascii() const { return beyond_ascii_.load(std::memory_order_relaxed); }
    bool read(arma::uword first, arma::uword count, std::string_view* out) const override {
        if (shared_ && beyond_ascii()) return false;
        // Items are scattered in memory: each is fetched a few items ahead.
        constexpr arma::uword kAhead = 8;
        PyObject* const* items = items_ + first;
        for (arma::uword k = 0; k < std::min(kAhead, count); ++k) prefetch(items[k]);
        PyObject* last = nullptr;
        std::string_view text;
        for (arma::uword k = 0; k < count; ++k) {
            if (k + kAhead < count) prefetch(items[k + kAhead]);
            PyObject* item = items[k];
            // Columns often repeat one object (labels made from a few strs).
            if (item != last) {
                if (!PyUnicode_CheckExact(item)) return false;
                last = item;
                text = utf8(item);
                if (text.data() == nullptr) return false;
            }
            out[k] = text;
        }
        return true;
    }

  private:
    static void prefetch(const void* p) {
#if defined(__GNUC__)
        __builtin_prefetch(p);
#else
        (void)p;
#endif
    }
    // The UTF-8 bytes of a str, or a null view when it has none here.
    std::string_view utf8(PyObject* item) const {
#if !defined(Py_LIMITED_API)
        if (PyUnicode_IS_COMPACT_ASCII(item)) {
            return std::string_view(static_cast<const char*>(PyUnicode_DATA(item)),
                                    static_cast<std::size_t>(PyUnicode_GET_LENGTH(item)));
        }
#endif
        if (shared_) {
            beyond_ascii_.store(true, std::memory_order_relaxed);
            return std::string_view();
        }
        Py_ssize_t size = 0;
        const char* bytes = PyUnicode_AsUTF8AndSize(item, &size);
        if (bytes == nullptr) {
            PyErr_Clear();
            return std::string_view();
        }
        return std::string_view(bytes, static_cast<std::size_t>(size));
    }

    PyObject* const* items_;
    arma::uword n_;
    bool shared_;
    mutable std::atomic<bool> beyond_ascii_{false};
};

// The memory of a 1-D C-contiguous object array, held while it exists.
class ObjectBuffer {
  public:
    explicit ObjectBuffer(nb::handle array) {
        if (PyObject_GetBuffer(array.ptr(), &view_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
            throw nb::python_error();
        }
        const std::string_view format = view_.format == nullptr ? "" : view_.format;
        if (view_.ndim != 1 || format != "O" || view_.itemsize != sizeof(PyObject*)) {
            PyBuffer_Release(&view_);
            throw nb::type_error("labels must be a 1-D C-contiguous object array");
        }
    }
    ~ObjectBuffer() { PyBuffer_Release(&view_); }
    ObjectBuffer(const ObjectBuffer&) = delete;
    ObjectBuffer& operator=(const ObjectBuffer&) = delete;
    PyObject* const* items() const { return static_cast<PyObject* const*>(view_.buf); }
    arma::uword size() const { return static_cast<arma::uword>(view_.shape[0]); }

  private:
    Py_buffer view_{};
};

// Arrow text in chunks, read in place: chunk c is labels
// data[c][offsets[c][i]:offsets[c][i + 1]].
template <class T>
nb::object factorize_offsets(const std::vector<Offsets<T>>& offsets, const std::vector<Bytes>& data,
                             unsigned threads) {
    if (offsets.size() != data.size()) {
        throw nb::value_error("offsets and data must hold one array per chunk");
    }
    std::vector<vexa::OffsetText<T>> chunks;
    chunks.reserve(offsets.size());
    for (std::size_t c = 0; c < offsets.size(); ++c) {
        if (offsets[c].shape(0) < 1) {
            throw nb::value_error("offsets must hold at least one offset per chunk");
        }
        chunks.emplace_back(offsets[c].data(), offsets[c].shape(0) - 1,
                            reinterpret_cast<const char*>(data[c].data()), data[c].shape(0));
    }
    std::vector<const vexa::TextColumn*> columns;
    for (const auto& chunk : chunks) columns.push_back(&chunk);
    const vexa::ChunkedText text(std::move(columns));
    return factorized(py::run_unlocked([&] { return vexa::factorize_text(text, threads); }));
}

} // namespace

void bind_labels(nb::module_& m) {
    m.def(
        "factorize_str_objects",
        [](nb::handle labels, unsigned threads) {
            const ObjectBuffer buffer(labels);
            try {
#if !defined(Py_LIMITED_API)
                // ASCII strs on `threads` threads, the lock held (see StrItems).
                if (threads > 1) {
                    const StrItems text(buffer.items(), buffer.size(), true);
                    auto found = vexa::factorize_text(text, threads);
                    if (found || !text.beyond_ascii()) return factorized(std::move(found));
                }
#endif
                const StrItems text(buffer.items(), buffer.size(), false);
                return factorized(vexa::factorize_text(text));
            } catch (const vexa::cancelled&) {
                py::raise_pending_interrupt();
            }
        },
        "labels"_a, "threads"_a = 1,
        "(ids, first) of a 1-D C-contiguous object array of str; None when an item is not a str "
        "(or cannot be encoded as UTF-8).");
    const char* offsets_doc =
        "(ids, first) of Arrow text in chunks, joined in order: label i of chunk c is "
        "data[c][offsets[c][i]:offsets[c][i + 1]].";
    m.def("factorize_text_offsets", &factorize_offsets<std::int32_t>, "offsets"_a, "data"_a,
          "threads"_a = 1, offsets_doc);
    m.def("factorize_text_offsets", &factorize_offsets<std::int64_t>, "offsets"_a, "data"_a,
          "threads"_a = 1, offsets_doc);
    m.def(
        "factorize_text_fixed",
        [](const FixedBytes& items, std::size_t unit, unsigned threads) {
            if (unit == 0 || items.shape(1) % unit != 0) {
                throw nb::value_error("unit must divide the width of the items");
            }
            const vexa::FixedText text(reinterpret_cast<const char*>(items.data()), items.shape(0),
                                       items.shape(1), unit);
            return factorized(
                py::run_unlocked([&] { return vexa::factorize_text(text, threads); }));
        },
        "items"_a, "unit"_a, "threads"_a = 1,
        "(ids, first) of fixed-width text as (labels, width) bytes: each label without its "
        "trailing zero characters of `unit` bytes (1: NumPy bytes, 4: NumPy str).");
}

} // namespace vexa::windowed
