#include "core/display_time.hpp"

#include <cmath>
#include <ctime>
#include <cwchar>

namespace skarvel {

namespace {

// 0001-01-01T00:00:00 and 9999-12-31T23:59:59 UTC.
constexpr long long first_second = -62135596800LL;
constexpr long long last_second = 253402300799LL;

long long floor_div(long long a, long long b) {
    long long q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Proleptic Gregorian date of a day count from 1970-01-01.
void civil_from_days(long long days, int* year, int* month, int* day) {
    days += 719468;
    long long era = floor_div(days, 146097);
    long long doe = days - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long long mp = (5 * doy + 2) / 153;
    *day = int(doy - (153 * mp + 2) / 5 + 1);
    *month = int(mp < 10 ? mp + 3 : mp - 9);
    *year = int(yoe + era * 400 + (*month <= 2));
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

constexpr wchar_t pattern[] = L"%a %d %b %H:%M";
constexpr std::size_t pattern_length = sizeof(pattern) / sizeof(wchar_t) - 1;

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

std::size_t format_minutes(long long minutes, wchar_t* out, std::size_t capacity) {
    long long days = floor_div(minutes, 1440);
    int minute_of_day = int(minutes - days * 1440);
    std::tm tm{};
    civil_from_days(days, &tm.tm_year, &tm.tm_mon, &tm.tm_mday);
    tm.tm_yday = day_of_year(tm.tm_year, tm.tm_mon, tm.tm_mday);
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    tm.tm_hour = minute_of_day / 60;
    tm.tm_min = minute_of_day % 60;
    tm.tm_wday = int(((days + 4) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
    tm.tm_isdst = -1;
    return std::wcsftime(out, capacity, pattern, &tm);
}

namespace {

// Formats into a buffer that grows as the interpreter's strftime grows its
// own, for locales with long names.
template <class Fill>
Ref format_wide(Fill&& fill) {
    wchar_t small[256];
    std::size_t n = fill(small, sizeof(small) / sizeof(wchar_t));
    if (n) return Ref::steal(PyUnicode_FromWideChar(small, Py_ssize_t(n)));
    for (std::size_t capacity = 1024; capacity <= 2 * 256 * pattern_length + 8; capacity *= 2) {
        wchar_t* big = static_cast<wchar_t*>(PyMem_Malloc(capacity * sizeof(wchar_t)));
        if (!big) return Ref::steal(PyErr_NoMemory());
        n = fill(big, capacity);
        Ref text = n ? Ref::steal(PyUnicode_FromWideChar(big, Py_ssize_t(n))) : Ref();
        PyMem_Free(big);
        if (n) return text;
    }
    return Ref::steal(PyUnicode_FromWideChar(L"", 0));
}

}  // namespace

Ref display_text(long long minutes) {
    return format_wide([minutes](wchar_t* out, std::size_t capacity) {
        return format_minutes(minutes, out, capacity);
    });
}

Ref display_span(long long first, long long second) {
    return format_wide([first, second](wchar_t* out, std::size_t capacity) -> std::size_t {
        std::size_t n = format_minutes(first, out, capacity);
        if (!n || capacity - n < 5) return 0;
        std::wcscpy(out + n, L" -> ");
        n += 4;
        std::size_t m = format_minutes(second, out + n, capacity - n);
        return m ? n + m : 0;
    });
}

}  // namespace skarvel
