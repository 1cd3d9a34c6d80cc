// Display time: an instant in seconds since the epoch shown as its UTC
// calendar time, "%a %d %b %H:%M".
#pragma once

#include "core/ref.hpp"

namespace skarvel {

// Whole minutes since the epoch of `value`, as datetime.utcfromtimestamp()
// would see it (rounded half-even to the microsecond, then cut to the
// minute), when `value` is an exact int or float whose instant lies in the
// years 1 to 9999. False, with no error set, for anything else.
[[nodiscard]] bool epoch_minutes(PyObject* value, long long* minutes);

// Appends the display time of `minutes` to `out` (wide text, as the
// interpreter's time.strftime formats it). Returns the new length.
std::size_t format_minutes(long long minutes, wchar_t* out, std::size_t capacity);

// The display time of `minutes` as a text.
Ref display_text(long long minutes);

// "<first> -> <second>" from two display times, as one text.
Ref display_span(long long first, long long second);

}  // namespace skarvel
