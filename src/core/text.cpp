#include "core/text.hpp"

namespace skarvel {

TextBuilder::Put TextBuilder::put_text(PyObject* text) noexcept {
    Py_ssize_t n = PyUnicode_GetLength(text);
    if (n < 0) return Put::error;
    if (std::size_t(n) > capacity - length_) return Put::full;
    // The characters land in the wide buffer at the same offset; while the
    // text is narrow that part of it is free.
    Py_UCS4* at = wide_buffer_ + length_;
    if (n && !PyUnicode_AsUCS4(text, at, n, 0)) return Put::error;
    if (!wide_) {
        // Narrowed in one pass; a character past Latin-1 turns the text wide
        // (the bytes narrowed from this piece are then left unused).
        unsigned char* to = narrow_ + length_;
        Py_UCS4 any = 0;
        for (Py_ssize_t i = 0; i < n; i++) {
            any |= at[i];
            to[i] = static_cast<unsigned char>(at[i]);
        }
        if (any > 0xFF) {
            for (std::size_t i = 0; i < length_; i++) wide_buffer_[i] = narrow_[i];
            wide_ = true;
        }
    }
    length_ += std::size_t(n);
    return Put::done;
}

Ref TextBuilder::finish() const noexcept {
    if (!wide_)
        return Ref::steal(PyUnicode_DecodeLatin1(reinterpret_cast<const char*>(narrow_), Py_ssize_t(length_), nullptr));
    // Native byte order given explicitly: a leading U+FEFF is a character,
    // not a byte-order mark. A str may hold lone surrogates; they pass.
    int byteorder = PY_LITTLE_ENDIAN ? -1 : 1;
    return Ref::steal(PyUnicode_DecodeUTF32(reinterpret_cast<const char*>(wide_buffer_),
                                            Py_ssize_t(length_ * sizeof(Py_UCS4)), "surrogatepass", &byteorder));
}

}  // namespace skarvel
