#include "core/display_time.hpp"

#include <cmath>
#include <ctime>
#include <cwchar>

#ifdef __GLIBC__
#include <langinfo.h>
#endif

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

// The calendar fields of a minute since the epoch, as gmtime() fills them.
std::tm broken_down(long long minutes) {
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
    return tm;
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

std::size_t format_minutes(long long minutes, wchar_t* out, std::size_t capacity) {
    std::tm tm = broken_down(minutes);
    return std::wcsftime(out, capacity, pattern, &tm);
}

namespace {

// A display time written straight into a buffer. glibc's wcsftime takes
// the names for %a and %b from the time locale's wide tables and writes
// %d, %H and %M as two ASCII digits, so the same text can be produced
// without parsing the pattern for every instant; elsewhere the text comes
// from wcsftime itself.
class DisplayWriter {
public:
    bool put(long long minutes) {
#ifdef __GLIBC__
        std::tm tm = broken_down(minutes);
        return put_text(locale_name(_NL_WABDAY_1, tm.tm_wday)) && put_char(L' ') &&
               put_two_digits(tm.tm_mday) && put_char(L' ') && put_text(locale_name(_NL_WABMON_1, tm.tm_mon)) &&
               put_char(L' ') && put_two_digits(tm.tm_hour) && put_char(L':') && put_two_digits(tm.tm_min);
#else
        std::size_t n = format_minutes(minutes, buffer_ + length_, capacity - length_);
        if (!n) return false;
        for (std::size_t i = 0; i < n; i++) wide_ |= buffer_[length_ + i] >= 0x80;
        length_ += n;
        return true;
#endif
    }
    bool put_text(const wchar_t* text) {
        for (; *text; ++text)
            if (!put_char(*text)) return false;
        return true;
    }

    // The text so far; ASCII (the usual case) goes through the cheaper
    // narrow constructor.
    Ref text() const {
        if (wide_) return Ref::steal(PyUnicode_FromWideChar(buffer_, Py_ssize_t(length_)));
        char narrow[capacity];
        for (std::size_t i = 0; i < length_; i++) narrow[i] = char(buffer_[i]);
        return Ref::steal(PyUnicode_FromStringAndSize(narrow, Py_ssize_t(length_)));
    }

private:
    static constexpr std::size_t capacity = 160;

#ifdef __GLIBC__
    static const wchar_t* locale_name(int first, int index) {
        return reinterpret_cast<const wchar_t*>(nl_langinfo(nl_item(first + index)));
    }
#endif
    bool put_char(wchar_t c) {
        if (length_ == capacity) return false;
        wide_ |= c >= 0x80 || c < 0;
        buffer_[length_++] = c;
        return true;
    }
    bool put_two_digits(int n) { return put_char(wchar_t(L'0' + n / 10)) && put_char(wchar_t(L'0' + n % 10)); }

    wchar_t buffer_[capacity];
    std::size_t length_ = 0;
    bool wide_ = false;
};

// Formats into a buffer that grows as the interpreter's strftime grows its
// own, for locales with names too long for the writer above.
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

}  // namespace

Ref display_text(long long minutes) {
    DisplayWriter writer;
    if (writer.put(minutes)) return writer.text();
    return format_wide([minutes](wchar_t* out, std::size_t capacity) {
        return format_minutes(minutes, out, capacity);
    });
}

Ref display_span(long long first, long long second) {
    DisplayWriter writer;
    if (writer.put(first) && writer.put_text(L" -> ") && writer.put(second)) return writer.text();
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
