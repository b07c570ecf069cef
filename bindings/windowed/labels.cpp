// vexa._windowed: factorization of text labels (numerics/factorize.hpp) held
// as NumPy object arrays of str, as Arrow strings (offsets and data) or as
// NumPy's fixed-width bytes and str arrays. Each returns (ids, first): dense
// ids per line in order of first appearance and the row of each distinct
// label's first appearance; the caller takes the labels at those rows.
#include "bindings/windowed/module.hpp"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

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

// The items of an object array, read with the interpreter lock held: each
// must be a str (exactly; a subclass may compare otherwise), whose UTF-8
// bytes are its text. Python keeps those bytes with the str (made once for
// a str beyond ASCII, kept until the str is freed). A string Python cannot
// encode (a lone surrogate) or any other item stops the factorization.
class StrItems final : public vexa::TextColumn {
  public:
    StrItems(PyObject* const* items, arma::uword n) : items_(items), n_(n) {}
    arma::uword size() const override { return n_; }
    bool read(arma::uword first, arma::uword count, std::string_view* out) const override {
        for (arma::uword k = 0; k < count; ++k) {
            PyObject* item = items_[first + k];
            // Columns often repeat one object (labels made from a few strs).
            if (item != last_) {
                if (!PyUnicode_CheckExact(item)) return false;
                last_ = item;
                last_text_ = utf8(item);
                if (last_text_.data() == nullptr) return false;
            }
            out[k] = last_text_;
        }
        return true;
    }

  private:
    // The UTF-8 bytes of a str, or a null view when it has none.
    static std::string_view utf8(PyObject* item) {
#if !defined(Py_LIMITED_API)
        // An ASCII str holds its UTF-8 bytes: read in place, no call.
        if (PyUnicode_IS_COMPACT_ASCII(item)) {
            return std::string_view(static_cast<const char*>(PyUnicode_DATA(item)),
                                    static_cast<std::size_t>(PyUnicode_GET_LENGTH(item)));
        }
#endif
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
    mutable PyObject* last_ = nullptr;
    mutable std::string_view last_text_;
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

template <class T>
nb::object factorize_offsets(const Offsets<T>& offsets, const Bytes& data, unsigned threads) {
    if (offsets.shape(0) < 1) throw nb::value_error("offsets must hold at least one offset");
    const vexa::OffsetText<T> text(offsets.data(), offsets.shape(0) - 1,
                                   reinterpret_cast<const char*>(data.data()), data.shape(0));
    return factorized(py::run_unlocked([&] { return vexa::factorize_text(text, threads); }));
}

} // namespace

void bind_labels(nb::module_& m) {
    m.def(
        "factorize_str_objects",
        [](nb::handle labels) {
            const ObjectBuffer buffer(labels);
            const StrItems text(buffer.items(), buffer.size());
            try {
                return factorized(vexa::factorize_text(text));
            } catch (const vexa::cancelled&) {
                py::raise_pending_interrupt();
            }
        },
        "labels"_a,
        "(ids, first) of a 1-D C-contiguous object array of str; None when an item is not a str "
        "(or cannot be encoded as UTF-8).");
    const char* offsets_doc =
        "(ids, first) of Arrow text: label i is data[offsets[i]:offsets[i + 1]].";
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
