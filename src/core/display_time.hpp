// Display time: an instant in seconds since the epoch shown as its UTC
// calendar time in display_pattern.
#pragma once

#include "core/ref.hpp"

namespace skarvel {

// The one definition of the display format. The looked-up datetime's
// strftime gets it as a str, wcsftime as wide text, and the writer in
// display_time.cpp interprets it (parsed at compile time, which refuses any
// directive the writer does not know).
inline constexpr char display_pattern[] = "%a %d %b %H:%M";

// Whole minutes since the epoch of `value`, as datetime.utcfromtimestamp()
// would see it (rounded half-even to the microsecond, then cut to the
// minute), when `value` is an exact int or float whose instant lies in the
// years 1 to 9999. False, with no error set, for anything else.
[[nodiscard]] bool epoch_minutes(PyObject* value, long long* minutes);

// The display time of `minutes` as a text.
Ref display_text(long long minutes);

// "<first> -> <second>" from two display times, as one text.
Ref display_span(long long first, long long second);

// Compares the writer with wcsftime and with the interpreter's own
// time.strftime for a few instants in the current time locale. False with
// ImportError set if any differ, so that a module using display times
// refuses to load rather than print other text than the interpreted code.
[[nodiscard]] bool check_display_writer();

}  // namespace skarvel
