// A text written into a fixed buffer and made into one str at the end:
// one byte a character (Latin-1) while every character fits in one, four
// from the first that does not. Short texts made of pieces then cost one
// allocation, with no tuple or intermediate str.
#pragma once

#include <cstddef>
#include <cstring>

#include "core/ref.hpp"

namespace skarvel {

class TextBuilder {
public:
    static constexpr std::size_t capacity = 256;

    // Each put returns false when the text would not fit: nothing is set
    // then, and the caller takes its general path.
    [[nodiscard]] bool put(Py_UCS4 c) noexcept {
        if (length_ == capacity) return false;
        if (wide_) {
            wide_buffer_[length_++] = c;
            return true;
        }
        if (c > 0xFF) {
            widen();
            wide_buffer_[length_++] = c;
            return true;
        }
        narrow_[length_++] = static_cast<unsigned char>(c);
        return true;
    }

    // ASCII text of `n` characters.
    [[nodiscard]] bool put_ascii(const char* text, std::size_t n) noexcept {
        if (n > capacity - length_) return false;
        if (wide_) {
            for (std::size_t i = 0; i < n; i++) wide_buffer_[length_ + i] = static_cast<unsigned char>(text[i]);
        } else {
            std::memcpy(narrow_ + length_, text, n);
        }
        length_ += n;
        return true;
    }

    // Direct one-byte writing for a caller that writes many characters:
    // the next free byte (nullptr once the text is wide) and the end of the
    // buffer; narrow_done() takes the end of what was written.
    unsigned char* narrow_next() noexcept { return wide_ ? nullptr : narrow_ + length_; }
    unsigned char* narrow_end() noexcept { return narrow_ + capacity; }
    void narrow_done(unsigned char* end) noexcept { length_ = std::size_t(end - narrow_); }

    enum class Put { done, full, error };

    // The characters of the str `text`; `error` with the Python error set
    // if it is not one.
    [[nodiscard]] Put put_text(PyObject* text) noexcept;

    // The text written so far, as a new str.
    Ref finish() const noexcept;

private:
    void widen() noexcept {
        for (std::size_t i = 0; i < length_; i++) wide_buffer_[i] = narrow_[i];
        wide_ = true;
    }

    std::size_t length_ = 0;
    bool wide_ = false;
    unsigned char narrow_[capacity];
    Py_UCS4 wide_buffer_[capacity];
};

}  // namespace skarvel
