#include "bindings/names.hpp"

#include <cstring>
#include <string>
#include <vector>

namespace vexa::py {
namespace {

#ifndef Py_LIMITED_API
bool is_ascii(const std::string& s) {
    for (const unsigned char ch : s) {
        if (ch >= 0x80) return false;
    }
    return true;
}
#endif

// Writes a, the separator and b to dst.
char* join(char* dst, const std::string& a, const std::string& b) {
    const std::string_view sep = PairNames::kSeparator;
    std::memcpy(dst, a.data(), a.size());
    dst += a.size();
    std::memcpy(dst, sep.data(), sep.size());
    dst += sep.size();
    std::memcpy(dst, b.data(), b.size());
    return dst + b.size();
}

} // namespace

StrList pair_names_to_list(const PairNames& names) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(names.count));
    if (list == nullptr) throw nanobind::python_error();
    nanobind::object result = nanobind::steal(list);
#ifndef Py_LIMITED_API
    // ASCII-ness of every name, so that a pair of ASCII names skips decoding.
    std::vector<char> ascii(names.names.size());
    for (std::size_t i = 0; i < ascii.size(); ++i) ascii[i] = is_ascii(names.names[i]);
    const std::string* first = names.names.data();
#endif
    std::string buf; // reused for names that need decoding
    Py_ssize_t j = 0;
    names.for_each([&](const std::string& a, const std::string& b) {
        const std::size_t len = a.size() + PairNames::kSeparator.size() + b.size();
        PyObject* s;
#ifndef Py_LIMITED_API
        if (ascii[&a - first] && ascii[&b - first]) {
            s = PyUnicode_New(static_cast<Py_ssize_t>(len), 127);
            if (s == nullptr) throw nanobind::python_error();
            join(static_cast<char*>(PyUnicode_DATA(s)), a, b);
            PyList_SET_ITEM(list, j++, s); // the list owns it now
            return;
        }
#endif
        // The stable ABI (the abi3 build) reaches neither a str's storage nor
        // the unchecked list store: the pair is joined in a buffer and decoded.
        buf.resize(len);
        join(buf.data(), a, b);
        s = PyUnicode_DecodeUTF8(buf.data(), static_cast<Py_ssize_t>(len), nullptr);
        if (s == nullptr) throw nanobind::python_error();
        PyList_SetItem(list, j++, s); // steals the reference; cannot fail here
    });
    return {std::move(result)};
}

} // namespace vexa::py
