#include "core/display_time.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <utility>

#ifdef __GLIBC__
#include <langinfo.h>
#endif

#include "core/text.hpp"

namespace skarvel {

namespace {

// 0001-01-01T00:00:00 and 9999-12-31T23:59:59 UTC.
constexpr long long first_second = -62135596800LL;
constexpr long long last_second = 253402300799LL;

long long floor_div(long long a, long long b) {
    long long q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int day_of_year(int year, int month, int day) {
    static const int before[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    return before[month - 1] + day + (month > 2 && is_leap(year)) - 1;
}

// Rounds half to even, as the interpreter's time conversion does.
double round_half_even(double x) {
    double rounded = std::round(x);
    if (std::fabs(x - rounded) == 0.5) rounded = 2.0 * std::round(x / 2.0);
    return rounded;
}

// --- the pattern, parsed at compile time ------------------------------------

enum class Field : unsigned char { literal, weekday_name, month_name, day, hour, minute };

struct Piece {
    Field field;
    char literal;  // for Field::literal
};

constexpr std::size_t pattern_length = sizeof(display_pattern) - 1;

// The field a directive writes. A directive outside this list reaches the
// throw, which in a constant evaluation stops the build.
constexpr Field directive_field(char directive) {
    switch (directive) {
        case 'a': return Field::weekday_name;
        case 'b': return Field::month_name;
        case 'd': return Field::day;
        case 'H': return Field::hour;
        case 'M': return Field::minute;
        case '%': return Field::literal;
        default: throw "display_pattern: a directive the display writer does not support";
    }
}

constexpr std::size_t count_pieces() {
    std::size_t n = 0;
    for (std::size_t i = 0; i < pattern_length; i++, n++) {
        if (static_cast<unsigned char>(display_pattern[i]) >= 0x80) throw "display_pattern: ASCII only";
        if (display_pattern[i] != '%') continue;
        if (++i == pattern_length) throw "display_pattern: a lone % at the end";
        directive_field(display_pattern[i]);
    }
    return n;
}

constexpr std::array<Piece, count_pieces()> parse_pattern() {
    std::array<Piece, count_pieces()> pieces{};
    std::size_t n = 0;
    for (std::size_t i = 0; i < pattern_length; i++) {
        char c = display_pattern[i];
        if (c != '%') {
            pieces[n++] = Piece{Field::literal, c};
            continue;
        }
        Field field = directive_field(display_pattern[++i]);
        pieces[n++] = Piece{field, field == Field::literal ? '%' : '\0'};
    }
    return pieces;
}

constexpr auto display_pieces = parse_pattern();

struct WidePattern {
    wchar_t text[pattern_length + 1];
};

constexpr WidePattern widen_pattern() {
    WidePattern wide{};
    for (std::size_t i = 0; i < pattern_length; i++) wide.text[i] = wchar_t(display_pattern[i]);
    return wide;
}

// What wcsftime gets.
constexpr WidePattern wide_pattern = widen_pattern();

// --- calendar fields -------------------------------------------------------

struct Fields {
    int year, month, day;  // month 1-12
    int weekday;           // 0 is Sunday
    int hour, minute;
};

// Days from 0000-03-01 to 1970-01-01: counted from there, every day of the
// years 1 to 9999 is a positive number, and the divisions below need no
// rounding toward minus infinity.
constexpr long long epoch_shift_days = 719468;

// Proleptic Gregorian fields of a minute of the years 1 to 9999.
Fields fields_of(long long minutes) {
    auto shifted = static_cast<unsigned long long>(minutes + epoch_shift_days * 1440);
    unsigned long long days = shifted / 1440;
    auto minute_of_day = unsigned(shifted % 1440);
    unsigned long long era = days / 146097;
    unsigned long long doe = days - era * 146097;
    unsigned long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    unsigned long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned long long mp = (5 * doy + 2) / 153;
    Fields t;
    t.day = int(doy - (153 * mp + 2) / 5 + 1);
    t.month = int(mp < 10 ? mp + 3 : mp - 9);
    t.year = int(yoe + era * 400) + (t.month <= 2);
    t.weekday = int((days + 3) % 7);  // 1970-01-01, a Thursday, is day 719468 = 1 (mod 7)
    t.hour = int(minute_of_day / 60);
    t.minute = int(minute_of_day % 60);
    return t;
}

// The calendar fields of a minute since the epoch, as gmtime() fills them.
std::tm broken_down(long long minutes) {
    Fields t = fields_of(minutes);
    std::tm tm{};
    tm.tm_year = t.year - 1900;
    tm.tm_mon = t.month - 1;
    tm.tm_mday = t.day;
    tm.tm_yday = day_of_year(t.year, t.month, t.day);
    tm.tm_hour = t.hour;
    tm.tm_min = t.minute;
    tm.tm_wday = t.weekday;
    tm.tm_isdst = -1;
    return tm;
}

std::size_t format_minutes(long long minutes, wchar_t* out, std::size_t capacity) {
    std::tm tm = broken_down(minutes);
    return std::wcsftime(out, capacity, wide_pattern.text, &tm);
}

// --- the writer ------------------------------------------------------------

#ifdef __GLIBC__
const wchar_t* locale_name(int first, int index) {
    return reinterpret_cast<const wchar_t*>(nl_langinfo(nl_item(first + index)));
}
#endif

[[nodiscard]] bool put_wide(TextBuilder& out, const wchar_t* text) {
    for (; *text; ++text)
        if (!out.put(static_cast<Py_UCS4>(*text))) return false;
    return true;
}

[[nodiscard]] bool put_two_digits(TextBuilder& out, int n) {
    return out.put(Py_UCS4('0' + n / 10)) && out.put(Py_UCS4('0' + n % 10));
}

// The pattern's pieces one character at a time; the text may turn wide.
[[nodiscard]] bool write_any(TextBuilder& out, const Fields& t, const wchar_t* weekday, const wchar_t* month) {
    for (const Piece& piece : display_pieces) {
        bool ok = false;
        switch (piece.field) {
            case Field::literal: ok = out.put(Py_UCS4(piece.literal)); break;
            case Field::weekday_name: ok = put_wide(out, weekday); break;
            case Field::month_name: ok = put_wide(out, month); break;
            case Field::day: ok = put_two_digits(out, t.day); break;
            case Field::hour: ok = put_two_digits(out, t.hour); break;
            case Field::minute: ok = put_two_digits(out, t.minute); break;
        }
        if (!ok) return false;
    }
    return true;
}

[[nodiscard]] inline bool copy_narrow(unsigned char*& at, unsigned char* end, const wchar_t* text) {
    for (; *text; ++text) {
        auto c = static_cast<Py_UCS4>(*text);
        // One branch for both ways out: past one byte, or the buffer full.
        if ((c > 0xFF) | (at == end)) return false;
        *at++ = static_cast<unsigned char>(c);
    }
    return true;
}

// "00" to "99", two bytes a number.
constexpr std::array<char, 200> make_two_digits() {
    std::array<char, 200> digits{};
    for (int n = 0; n < 100; n++) {
        digits[std::size_t(2 * n)] = char('0' + n / 10);
        digits[std::size_t(2 * n + 1)] = char('0' + n % 10);
    }
    return digits;
}

constexpr auto two_digits = make_two_digits();

// n is 0 to 99 here (day, hour, minute).
[[nodiscard]] inline bool two_digits_narrow(unsigned char*& at, unsigned char* end, int n) {
    if (end - at < 2) return false;
    std::memcpy(at, &two_digits[std::size_t(2 * n)], 2);
    at += 2;
    return true;
}

// Piece I of the pattern, one byte a character; `if constexpr` leaves only
// the code of its field.
template <std::size_t I>
[[nodiscard]] inline bool write_narrow_piece(unsigned char*& at, unsigned char* end, const Fields& t,
                                             const wchar_t* weekday, const wchar_t* month) {
    constexpr Piece piece = display_pieces[I];
    if constexpr (piece.field == Field::literal) {
        if (at == end) return false;
        *at++ = static_cast<unsigned char>(piece.literal);
        return true;
    } else if constexpr (piece.field == Field::weekday_name) {
        return copy_narrow(at, end, weekday);
    } else if constexpr (piece.field == Field::month_name) {
        return copy_narrow(at, end, month);
    } else if constexpr (piece.field == Field::day) {
        return two_digits_narrow(at, end, t.day);
    } else if constexpr (piece.field == Field::hour) {
        return two_digits_narrow(at, end, t.hour);
    } else {
        static_assert(piece.field == Field::minute, "a field without a writer");
        return two_digits_narrow(at, end, t.minute);
    }
}

template <std::size_t... I>
[[nodiscard]] inline bool write_narrow_pieces(unsigned char*& at, unsigned char* end, const Fields& t,
                                              const wchar_t* weekday, const wchar_t* month, std::index_sequence<I...>) {
    return (write_narrow_piece<I>(at, end, t, weekday, month) && ...);
}

// The usual case, one byte a character straight into the buffer, the
// pattern's pieces unrolled at compile time; false (nothing written) if a
// name does not fit in one byte or the text is full.
[[nodiscard]] bool write_narrow(TextBuilder& out, const Fields& t, const wchar_t* weekday, const wchar_t* month) {
    unsigned char* at = out.narrow_next();
    if (!at) return false;
    if (!write_narrow_pieces(at, out.narrow_end(), t, weekday, month,
                             std::make_index_sequence<display_pieces.size()>()))
        return false;
    out.narrow_done(at);
    return true;
}

// Writes the display time of `minutes`; false if it does not fit. glibc's
// wcsftime takes the names for %a and %b from the time locale's wide tables
// and writes %d, %H and %M as two ASCII digits; the writer does the same
// without parsing the pattern for every instant. Elsewhere wcsftime itself
// writes.
[[nodiscard]] bool write_display(TextBuilder& out, long long minutes) {
#ifdef __GLIBC__
    Fields t = fields_of(minutes);
    const wchar_t* weekday = locale_name(_NL_WABDAY_1, t.weekday);
    const wchar_t* month = locale_name(_NL_WABMON_1, t.month - 1);
    return write_narrow(out, t, weekday, month) || write_any(out, t, weekday, month);
#else
    wchar_t buffer[TextBuilder::capacity];
    std::size_t n = format_minutes(minutes, buffer, TextBuilder::capacity);
    if (!n) return false;
    buffer[n] = L'\0';
    return put_wide(out, buffer);
#endif
}

// Formats into a buffer that grows as the interpreter's strftime grows its
// own, for locales with names too long for the writer.
template <class Fill>
Ref format_wide(Fill&& fill) {
    for (std::size_t capacity = 1024; capacity <= 2 * 256 * pattern_length + 8; capacity *= 2) {
        wchar_t* big = static_cast<wchar_t*>(PyMem_Malloc(capacity * sizeof(wchar_t)));
        if (!big) return Ref::steal(PyErr_NoMemory());
        std::size_t n = fill(big, capacity);
        Ref text = n ? Ref::steal(PyUnicode_FromWideChar(big, Py_ssize_t(n))) : Ref();
        PyMem_Free(big);
        if (n) return text;
    }
    return Ref::steal(PyUnicode_FromWideChar(L"", 0));
}

Ref wcsftime_text(long long minutes) {
    return format_wide(
        [minutes](wchar_t* out, std::size_t capacity) { return format_minutes(minutes, out, capacity); });
}

}  // namespace

bool epoch_minutes(PyObject* value, long long* minutes) {
    long long seconds;
    if (PyLong_CheckExact(value)) {
        int overflow = 0;
        seconds = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (overflow || (seconds == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return false;
        }
    } else if (PyFloat_CheckExact(value)) {
        double d = PyFloat_AsDouble(value);
        if (!std::isfinite(d)) return false;
        double intpart;
        double floatpart = std::modf(d, &intpart);
        floatpart = round_half_even(floatpart * 1e6);
        if (floatpart >= 1e6)
            intpart += 1.0;
        else if (floatpart < 0)
            intpart -= 1.0;
        if (!(intpart >= double(first_second) && intpart <= double(last_second))) return false;
        seconds = static_cast<long long>(intpart);
    } else {
        return false;
    }
    if (seconds < first_second || seconds > last_second) return false;
    *minutes = floor_div(seconds, 60);
    return true;
}

Ref display_text(long long minutes) {
    TextBuilder out;
    if (write_display(out, minutes)) return out.finish();
    return wcsftime_text(minutes);
}

Ref display_span(long long first, long long second) {
    TextBuilder out;
    if (write_display(out, first) && out.put_ascii(" -> ", 4) && write_display(out, second)) return out.finish();
    return format_wide([first, second](wchar_t* out, std::size_t capacity) -> std::size_t {
        std::size_t n = format_minutes(first, out, capacity);
        if (!n || capacity - n < 5) return 0;
        std::wcscpy(out + n, L" -> ");
        n += 4;
        std::size_t m = format_minutes(second, out + n, capacity - n);
        return m ? n + m : 0;
    });
}

namespace {

// Every weekday and month name, one- and two-digit fields, other centuries.
constexpr std::array<long long, 7 + 12 + 4> make_check_instants() {
    constexpr long long day = 86400;
    std::array<long long, 7 + 12 + 4> instants{};
    std::size_t n = 0;
    for (long long d = 0; d < 7; d++) instants[n++] = d * day + d * 3660;  // Thu 1 Jan 1970 to Wed 7 Jan
    for (long long first : {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334})
        instants[n++] = (first + 9) * day + 23 * 3600 + 59 * 60;  // the 10th of each month, 23:59
    for (long long seconds : {951782400LL, 1774000000LL, -2208988800LL, 4102444740LL}) instants[n++] = seconds;
    return instants;
}

constexpr auto check_instants = make_check_instants();

}  // namespace

bool check_display_writer() {
    Ref time = Ref::steal(PyImport_ImportModule("time"));
    if (!time) return false;
    Ref strftime = Ref::steal(PyObject_GetAttrString(time.get(), "strftime"));
    Ref gmtime = Ref::steal(PyObject_GetAttrString(time.get(), "gmtime"));
    Ref pattern = Ref::steal(PyUnicode_FromString(display_pattern));
    if (!strftime || !gmtime || !pattern) return false;
    for (long long seconds : check_instants) {
        long long minutes = floor_div(seconds, 60);
        TextBuilder out;
        if (!write_display(out, minutes)) continue;  // too long for the writer: wcsftime writes it
        Ref written = out.finish();
        Ref wide = wcsftime_text(minutes);
        Ref instant = Ref::steal(PyLong_FromLongLong(seconds));
        if (!written || !wide || !instant) return false;
        Ref fields = Ref::steal(PyObject_CallFunctionObjArgs(gmtime.get(), instant.get(), nullptr));
        if (!fields) return false;
        Ref interpreted =
            Ref::steal(PyObject_CallFunctionObjArgs(strftime.get(), pattern.get(), fields.get(), nullptr));
        if (!interpreted) return false;
        int same = PyObject_RichCompareBool(written.get(), wide.get(), Py_EQ);
        if (same == 1) same = PyObject_RichCompareBool(written.get(), interpreted.get(), Py_EQ);
        if (same < 0) return false;
        if (!same) {
            PyErr_Format(PyExc_ImportError,
                         "display times disagree for %lld seconds since the epoch with the pattern %R: "
                         "the writer gives %R, wcsftime %R and time.strftime %R",
                         seconds, pattern.get(), written.get(), wide.get(), interpreted.get());
            return false;
        }
    }
    return true;
}

}  // namespace skarvel
