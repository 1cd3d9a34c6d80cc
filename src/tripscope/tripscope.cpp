// skarvel.tripscope: one itinerary of the service's answer into summary rows
// and leg tables.
#include "core/calls.hpp"
#include "core/display_time.hpp"
#include "core/function.hpp"
#include "core/text.hpp"

namespace skarvel {
namespace {

// Texts the functions use, interned once per module; the X-list keeps the
// enum and the texts in step. Prefixes: k_ key read from the service's
// answer, n_ name looked up (global or attribute), p_ parameter name passed
// as a keyword, t_ text put in a result, l_ label of a debug record, o_ an
// object that is not a text.
#define TRIPSCOPE_TEXTS(X)                               \
    X(k_fly_duration, "fly_duration")                    \
    X(k_routes, "routes")                                \
    X(k_dTime, "dTime")                                  \
    X(k_aTime, "aTime")                                  \
    X(k_conversion, "conversion")                        \
    X(k_route, "route")                                  \
    X(k_return_duration, "return_duration")              \
    X(k_cityFrom, "cityFrom")                            \
    X(k_flyFrom, "flyFrom")                              \
    X(k_cityTo, "cityTo")                                \
    X(k_flyTo, "flyTo")                                  \
    X(k_flight_no, "flight_no")                          \
    X(k_airline, "airline")                              \
    X(k_operating_carrier, "operating_carrier")          \
    X(k_operating_flight_no, "operating_flight_no")      \
    X(k_return, "return")                                \
    X(n_datetime, "datetime")                            \
    X(n_logging, "logging")                              \
    X(n_debug, "debug")                                  \
    X(n_leg_details_header, "leg_details_header")        \
    X(n_route_details, "route_details")                  \
    X(n_get_ret_times, "get_ret_times")                  \
    X(n_min, "min")                                      \
    X(n_max, "max")                                      \
    X(n_utcfromtimestamp, "utcfromtimestamp")            \
    X(n_strftime, "strftime")                            \
    X(n_items, "items")                                  \
    X(p_route_plan, "route_plan")                        \
    X(p_leg, "leg")                                      \
    X(t_arrow, " -> ")                                   \
    X(t_blank, " ")                                      \
    X(t_slash, " / ")                                    \
    X(t_empty, "")                                       \
    X(t_outbound, "outbound")                            \
    X(t_inbound, "inbound")                              \
    X(t_x, "x")                                          \
    X(t_pattern, display_pattern)                        \
    X(l_outbound_duration, "Outbound flight duration: ") \
    X(l_outbound_route, "Outbound route: ")              \
    X(l_outbound_departure, "Outbound departure time: ") \
    X(l_outbound_arrival, "Outbound arrival time: ")     \
    X(l_price, "Price (both ways): ")                    \
    X(l_inbound_duration, "Inbound flight duration: ")   \
    X(l_inbound_route, "Inbound route: ")                \
    X(l_inbound_departure, "Inbound departure time: ")   \
    X(l_inbound_arrival, "Inbound arrival time: ")

// Kept by hand: clang-format would indent the first entry after the X-list.
// clang-format off
enum Const : Py_ssize_t {
#define X(id, text) id,
    TRIPSCOPE_TEXTS(X)
#undef X
    o_zero,
    o_one,
    o_std_datetime,  // the class the module body imported; while bound, times are converted here
    o_builtin_min,   // the interpreter's min and max (None if builtins had others at start-up)
    o_builtin_max,
};
// clang-format on

inline PyObject* K(Function* f, Const c) { return konst(f, c); }

// The texts as C strings, in the order of the enum.
constexpr const char* texts[] = {
#define X(id, text) text,
    TRIPSCOPE_TEXTS(X)
#undef X
};

// logging.debug(f"{label}{value}") through the module's `logging`.
template <class Get>
[[nodiscard]] bool debug_record(Function* f, Const label, Get&& get) {
    return skarvel::debug_record(f, K(f, n_logging), K(f, n_debug), K(f, label), texts[label], std::forward<Get>(get));
}

// A display time, either still as minutes (converted here) or as what the
// looked-up `datetime` made of it.
struct Display {
    bool fast = false;
    long long minutes = 0;
    Ref text;

    Ref take() { return fast ? display_text(minutes) : std::move(text); }
};

// datetime.utcfromtimestamp(<get()>).strftime(display_pattern), with the
// look-ups in the order interpreted code makes them.
template <class Get>
[[nodiscard]] bool display_time(Function* f, Get&& get, Display* out) {
    Ref datetime = lookup(f, K(f, n_datetime));
    if (!datetime) return false;
    bool standard = datetime.get() == K(f, o_std_datetime);
    Ref convert;
    if (!standard) {
        convert = getattr(datetime.get(), K(f, n_utcfromtimestamp));
        if (!convert) return false;
    }
    Ref value = get();
    if (!value) return false;
    if (standard) {
        if (epoch_minutes(value.get(), &out->minutes)) {
            out->fast = true;
            return true;
        }
        convert = getattr(datetime.get(), K(f, n_utcfromtimestamp));
        if (!convert) return false;
    }
    Ref instant = call(convert.get(), value.get());
    if (!instant) return false;
    Ref strftime = getattr(instant.get(), K(f, n_strftime));
    if (!strftime) return false;
    out->fast = false;
    out->text = call(strftime.get(), K(f, t_pattern));
    return bool(out->text);
}

// mapping[key]. A plain dict (what the service's JSON decodes to) is read
// directly; its KeyError is the one dict's own subscription raises for a
// text key.
Ref item(PyObject* mapping, PyObject* key) {
    if (PyDict_CheckExact(mapping)) {
        PyObject* value = PyDict_GetItemWithError(mapping, key);
        if (value) return Ref::borrow(value);
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key);
        return Ref();
    }
    return getitem(mapping, key);
}

auto item_of(PyObject* mapping, PyObject* key) {
    return [mapping, key] { return item(mapping, key); };
}

Ref new_list(std::initializer_list<PyObject*> items) {
    Ref list = Ref::steal(PyList_New(Py_ssize_t(items.size())));
    if (!list) return Ref();
    Py_ssize_t i = 0;
    for (PyObject* item : items) PyList_SetItem(list.get(), i++, Ref::borrow(item).release());
    return list;
}

// `for segment in route_plan`. An exact list is read by index as its
// iterator reads it, the length checked before every item, so that a list
// changed meanwhile gives the same segments; anything else is iterated.
class Segments {
public:
    explicit Segments(PyObject* route_plan) {
        if (PyList_CheckExact(route_plan))
            list_ = Ref::borrow(route_plan);
        else
            iterator_ = Ref::steal(PyObject_GetIter(route_plan));
    }
    explicit operator bool() const { return list_ || iterator_; }

    // The next segment; empty at the end or on an error (then pending).
    Ref next() {
        if (!list_) return iterator_ ? Ref::steal(PyIter_Next(iterator_.get())) : Ref();
        if (index_ < PyList_Size(list_.get())) return Ref::borrow(PyList_GetItem(list_.get(), index_++));
        list_ = Ref();
        return Ref();
    }

private:
    Ref list_;
    Ref iterator_;
    Py_ssize_t index_ = 0;
};

// f"{mapping[key]}" read now and made later: an int that fits in a long
// long is kept as its value (writing its digits runs no code and cannot
// fail), anything else is converted at once.
struct Cell {
    Ref text;
    long long number = 0;
    bool is_number = false;

    [[nodiscard]] bool read(PyObject* mapping, PyObject* key) {
        Ref value = item(mapping, key);
        if (!value) return false;
        if (PyLong_CheckExact(value.get()) && small_int_value(value.get(), &number)) {
            is_number = true;
            return true;
        }
        if (PyErr_Occurred()) return false;
        text = PyUnicode_CheckExact(value.get()) ? std::move(value) : text_form(value.get());
        return bool(text);
    }
    // The text; empty (with the error set) only for want of memory.
    Ref take() { return is_number ? decimal_text(number) : std::move(text); }
};

// What one route row is made of, read from its segment. Every read and
// every conversion that can run other code or fail is done by read_row(),
// in the order the interpreted code does them; what is left for
// build_row() (joining texts, writing display times, the row list) runs no
// code and cannot fail but for memory. A row that is not wanted is read in
// full and never built.
struct RowParts {
    Cell city_from, fly_from, city_to, fly_to;
    Display departure, arrival;
    Ref departure_text, arrival_text;  // the text forms of times not written here
    Cell flight_no, carrier, carrier_flight, airline, operated_by;
};

[[nodiscard]] bool read_row(Function* f, PyObject* segment, RowParts* row) {
    if (!row->city_from.read(segment, K(f, k_cityFrom))) return false;
    if (!row->fly_from.read(segment, K(f, k_flyFrom))) return false;
    if (!row->city_to.read(segment, K(f, k_cityTo))) return false;
    if (!row->fly_to.read(segment, K(f, k_flyTo))) return false;
    if (!display_time(f, item_of(segment, K(f, k_dTime)), &row->departure)) return false;
    // f"{a} -> {b}" formats a before b is computed.
    if (!row->departure.fast && !(row->departure_text = text_form(row->departure.text.get()))) return false;
    if (!display_time(f, item_of(segment, K(f, k_aTime)), &row->arrival)) return false;
    if (!row->arrival.fast && !(row->arrival_text = text_form(row->arrival.text.get()))) return false;
    if (!row->flight_no.read(segment, K(f, k_flight_no))) return false;
    if (!row->carrier.read(segment, K(f, k_operating_carrier))) return false;
    if (!row->carrier_flight.read(segment, K(f, k_operating_flight_no))) return false;
    if (!row->airline.read(segment, K(f, k_airline))) return false;
    return row->operated_by.read(segment, K(f, k_operating_carrier));
}

// The row: airports, times, flight, airline, operating flight, operator.
Ref build_row(RowParts& row) {
    Ref city_from = row.city_from.take(), fly_from = row.fly_from.take();
    Ref city_to = row.city_to.take(), fly_to = row.fly_to.take();
    if (!city_from || !fly_from || !city_to || !fly_to) return Ref();
    Ref airports = concat({city_from.get(), "(", fly_from.get(), ") -> ", city_to.get(), "(", fly_to.get(), ")"});
    if (!airports) return Ref();
    Ref times;
    if (row.departure.fast && row.arrival.fast) {
        times = display_span(row.departure.minutes, row.arrival.minutes);
    } else {
        if (row.departure.fast) row.departure_text = row.departure.take();
        if (row.arrival.fast) row.arrival_text = row.arrival.take();
        if (!row.departure_text || !row.arrival_text) return Ref();
        times = concat({row.departure_text.get(), " -> ", row.arrival_text.get()});
    }
    if (!times) return Ref();
    Ref flight_no = row.flight_no.take(), carrier = row.carrier.take();
    Ref carrier_flight = row.carrier_flight.take();
    if (!flight_no || !carrier || !carrier_flight) return Ref();
    Ref operating_flight_no = concat({carrier.get(), " ", carrier_flight.get()});
    Ref airline = row.airline.take(), operated_by = row.operated_by.take();
    if (!operating_flight_no || !airline || !operated_by) return Ref();
    return new_list(
        {airports.get(), times.get(), flight_no.get(), airline.get(), operating_flight_no.get(), operated_by.get()});
}

Ref leg_table(Function* f) {
    Ref header = lookup(f, K(f, n_leg_details_header));
    return header ? new_list({header.get()}) : Ref();
}

// Which of the two leg tables the caller keeps.
enum class Legs { both, outbound, inbound };

// route_details' two tables, or only the one a caller keeps: the other
// one's rows are still read (every key, time and conversion, with their
// errors) but not built, and its table is looked up but not made.
Ref route_details_legs(Function* f, PyObject* route_plan, Legs legs) {
    Ref outbound, inbound;
    if (legs == Legs::inbound) {
        if (!lookup(f, K(f, n_leg_details_header))) return Ref();
    } else if (!(outbound = leg_table(f))) {
        return Ref();
    }
    if (legs == Legs::outbound) {
        if (!lookup(f, K(f, n_leg_details_header))) return Ref();
    } else if (!(inbound = leg_table(f))) {
        return Ref();
    }
    Segments segments(route_plan);
    if (!segments) return Ref();
    while (Ref segment = segments.next()) {
        RowParts parts;
        if (!read_row(f, segment.get(), &parts)) return Ref();
        Ref flag = item(segment.get(), K(f, k_return));
        if (!flag) return Ref();
        int is_return = PyObject_IsTrue(flag.get());
        if (is_return < 0) return Ref();
        PyObject* table = is_return ? inbound.get() : outbound.get();
        if (!table) continue;
        Ref row = build_row(parts);
        if (!row || PyList_Append(table, row.get()) < 0) return Ref();
    }
    if (PyErr_Occurred()) return Ref();
    if (legs == Legs::outbound) return outbound;
    if (legs == Legs::inbound) return inbound;
    return Ref::steal(PyTuple_Pack(2, outbound.get(), inbound.get()));
}

Ref route_details(Function* f, PyObject* const* args) {
    return route_details_legs(f, args[0], Legs::both);  // args[1], the leg, changes nothing
}

// callee(values), for our own list `values`. When callee is the
// interpreter's min (op Py_LT) or max (Py_GT) and every value an exact int
// or float, the builtin's own loop runs here: the first value, replaced by
// each later one that compares op to it. Comparing such numbers has no side
// effects, so only the call is saved.
Ref extreme(PyObject* callee, PyObject* builtin, PyObject* values, int op) {
    Py_ssize_t n = PyList_Size(values);
    bool numbers = callee == builtin && n > 0;
    for (Py_ssize_t i = 0; numbers && i < n; i++) {
        PyObject* value = PyList_GetItem(values, i);
        numbers = PyLong_CheckExact(value) || PyFloat_CheckExact(value);
    }
    if (!numbers) return call(callee, values);
    PyObject* best = PyList_GetItem(values, 0);
    for (Py_ssize_t i = 1; i < n; i++) {
        PyObject* value = PyList_GetItem(values, i);
        int better = PyObject_RichCompareBool(value, best, op);
        if (better < 0) return Ref();
        if (better) best = value;
    }
    return Ref::borrow(best);
}

Ref get_ret_times(Function* f, PyObject* const* args) {
    PyObject* route_plan = args[0];
    Ref departure_times = Ref::steal(PyList_New(0));
    Ref arrival_times = Ref::steal(PyList_New(0));
    if (!departure_times || !arrival_times) return Ref();
    Segments segments(route_plan);
    if (!segments) return Ref();
    while (Ref segment = segments.next()) {
        Ref flag = item(segment.get(), K(f, k_return));
        if (!flag) return Ref();
        // `== 1` and its truth: when flag is our 1 itself, its own == would
        // say True as well.
        int is_return = PyObject_RichCompareBool(flag.get(), K(f, o_one), Py_EQ);
        if (is_return < 0) return Ref();
        if (!is_return) continue;
        Ref departure = item(segment.get(), K(f, k_dTime));
        if (!departure || PyList_Append(departure_times.get(), departure.get()) < 0) return Ref();
        Ref arrival = item(segment.get(), K(f, k_aTime));
        if (!arrival || PyList_Append(arrival_times.get(), arrival.get()) < 0) return Ref();
    }
    if (PyErr_Occurred()) return Ref();

    Ref min = lookup(f, K(f, n_min));
    if (!min) return Ref();
    Ref earliest = extreme(min.get(), K(f, o_builtin_min), departure_times.get(), Py_LT);
    if (!earliest) return Ref();
    Display dep_time;
    if (!display_time(f, [&] { return earliest; }, &dep_time)) return Ref();
    Ref max = lookup(f, K(f, n_max));
    if (!max) return Ref();
    Ref latest = extreme(max.get(), K(f, o_builtin_max), arrival_times.get(), Py_GT);
    if (!latest) return Ref();
    Display arr_time;
    if (!display_time(f, [&] { return latest; }, &arr_time)) return Ref();

    if (!debug_record(f, l_inbound_departure, [&] { return earliest; })) return Ref();
    if (!debug_record(f, l_inbound_arrival, [&] { return latest; })) return Ref();
    Ref departure = dep_time.take();
    Ref arrival = departure ? arr_time.take() : Ref();
    if (!arrival) return Ref();
    return Ref::steal(PyTuple_Pack(2, departure.get(), arrival.get()));
}

// ' -> '.join(search_result['routes'][index])
Ref route_text(Function* f, PyObject* search_result, Const index) {
    Ref routes = item(search_result, K(f, k_routes));
    if (!routes) return Ref();
    Ref places = getitem(routes.get(), K(f, index));
    if (!places) return Ref();
    return Ref::steal(PyUnicode_Join(K(f, t_arrow), places.get()));
}

bool is_plain_value(PyObject* value) {
    return PyUnicode_CheckExact(value) || PyLong_CheckExact(value) || PyFloat_CheckExact(value);
}

// The price text of an exact dict whose keys and values are all exact str,
// int or float, read in place: formatting those runs no code, so nothing
// can change the dict while it is read (which its items() view would have
// reported). Empty with no error set for any other conversion, or a text
// too long for one builder; the caller then takes the general path.
Ref plain_price_text(PyObject* conversion) {
    if (!PyDict_CheckExact(conversion)) return Ref();
    PyObject *currency, *amount;
    Py_ssize_t pos = 0;
    while (PyDict_Next(conversion, &pos, &currency, &amount))
        if (!is_plain_value(currency) || !is_plain_value(amount)) return Ref();
    TextBuilder out;
    pos = 0;
    auto put = [&out](PyObject* value) {
        Ref text = text_form(value);
        return text && out.put_text(text.get()) == TextBuilder::Put::done;
    };
    while (PyDict_Next(conversion, &pos, &currency, &amount))
        if (!put(amount) || !out.put_ascii(" ", 1) || !put(currency) || !out.put_ascii(" / ", 3)) return Ref();
    return out.finish();
}

// The accumulated price text: "<amount> <currency> / " for every pair.
Ref price_text(Function* f, PyObject* search_result) {
    Ref conversion = item(search_result, K(f, k_conversion));
    if (!conversion) return Ref();
    if (Ref plain = plain_price_text(conversion.get())) return plain;
    if (PyErr_Occurred()) return Ref();
    // conversion.items(), without a bound method in between.
    Ref items = Ref::steal(PyObject_CallMethodObjArgs(conversion.get(), K(f, n_items), nullptr));
    if (!items) return Ref();
    Ref pairs = Ref::steal(PyObject_GetIter(items.get()));
    if (!pairs) return Ref();
    Ref pieces = Ref::steal(PyList_New(0));
    if (!pieces) return Ref();
    while (Ref pair = Ref::steal(PyIter_Next(pairs.get()))) {
        Ref currency_amount[2];
        if (!unpack(pair.get(), 2, currency_amount)) return Ref();
        Ref amount = text_form(currency_amount[1].get());
        if (!amount) return Ref();
        Ref currency = text_form(currency_amount[0].get());
        if (!currency) return Ref();
        for (PyObject* piece : {amount.get(), K(f, t_blank), currency.get(), K(f, t_slash)})
            if (PyList_Append(pieces.get(), piece) < 0) return Ref();
    }
    if (PyErr_Occurred()) return Ref();
    return Ref::steal(PyUnicode_Join(K(f, t_empty), pieces.get()));
}

// name(route_plan=search_result['route'][, leg=leg]) unpacked into two.
// `direct` is the body the name is normally bound to: when it is bound to
// this module's own function of that body, the body runs at once (binding
// those keywords cannot fail).
[[nodiscard]] bool call_on_route(Function* f, Const name, Body direct, PyObject* search_result, PyObject* leg,
                                 Ref* pair) {
    Ref callee = lookup(f, K(f, name));
    if (!callee) return false;
    Ref route = item(search_result, K(f, k_route));
    if (!route) return false;
    Ref result;
    if (Function* own = own_function(callee.get(), direct)) {
        PyObject* bound[] = {route.get(), leg ? leg : Py_None};
        result = direct(own, bound);
    } else {
        PyObject* names[] = {K(f, p_route_plan), K(f, p_leg)};
        PyObject* values[] = {route.get(), leg};
        result = call_keywords(callee.get(), names, values, leg ? 2 : 1);
    }
    return result && unpack(result.get(), 2, pair);
}

// One table of route_details(route_plan=search_result['route'], leg=...):
// the outbound one of the outbound call, the inbound one of the inbound
// call. Through this module's own route_details only that table is built.
Ref leg_details(Function* f, PyObject* search_result, Legs legs) {
    Ref callee = lookup(f, K(f, n_route_details));
    if (!callee) return Ref();
    Ref route = item(search_result, K(f, k_route));
    if (!route) return Ref();
    if (Function* own = own_function(callee.get(), route_details)) return route_details_legs(own, route.get(), legs);
    PyObject* names[] = {K(f, p_route_plan), K(f, p_leg)};
    PyObject* values[] = {route.get(), K(f, legs == Legs::outbound ? t_outbound : t_inbound)};
    Ref result = call_keywords(callee.get(), names, values, 2);
    Ref pair[2];
    if (!result || !unpack(result.get(), 2, pair)) return Ref();
    return std::move(pair[legs == Legs::outbound ? 0 : 1]);
}

Ref i_parser(Function* f, PyObject* const* args) {
    PyObject* search_result = args[0];
    PyObject* round_trip = args[1];

    Ref fly_duration = item(search_result, K(f, k_fly_duration));
    if (!fly_duration) return Ref();
    if (!debug_record(f, l_outbound_duration, [&] { return fly_duration; })) return Ref();
    Ref outbound_route = route_text(f, search_result, o_zero);
    if (!outbound_route) return Ref();
    if (!debug_record(f, l_outbound_route, [&] { return outbound_route; })) return Ref();

    Display departure, arrival;
    if (!display_time(f, item_of(search_result, K(f, k_dTime)), &departure)) return Ref();
    if (!debug_record(f, l_outbound_departure, item_of(search_result, K(f, k_dTime)))) return Ref();
    if (!display_time(f, item_of(search_result, K(f, k_aTime)), &arrival)) return Ref();
    if (!debug_record(f, l_outbound_arrival, item_of(search_result, K(f, k_aTime)))) return Ref();

    Ref price = price_text(f, search_result);
    if (!price) return Ref();
    if (!debug_record(f, l_price, [&] { return price; })) return Ref();
    Py_ssize_t price_length = PyUnicode_GetLength(price.get());
    Ref price_cell = Ref::steal(PyUnicode_Substring(price.get(), 0, price_length > 3 ? price_length - 3 : 0));
    Ref departure_time = departure.take();
    Ref arrival_time = arrival.take();
    if (!price_cell || !departure_time || !arrival_time) return Ref();
    Ref outbound_leg_compact = new_list(
        {outbound_route.get(), departure_time.get(), fly_duration.get(), arrival_time.get(), price_cell.get()});
    if (!outbound_leg_compact) return Ref();

    Ref outbound_details = leg_details(f, search_result, Legs::outbound);
    if (!outbound_details) return Ref();

    int is_round_trip = PyObject_IsTrue(round_trip);
    if (is_round_trip < 0) return Ref();
    if (!is_round_trip) {
        return Ref::steal(
            PyTuple_Pack(4, outbound_leg_compact.get(), K(f, t_empty), outbound_details.get(), K(f, t_empty)));
    }

    Ref return_duration = item(search_result, K(f, k_return_duration));
    if (!return_duration) return Ref();
    if (!debug_record(f, l_inbound_duration, [&] { return return_duration; })) return Ref();
    Ref inbound_route = route_text(f, search_result, o_one);
    if (!inbound_route) return Ref();
    if (!debug_record(f, l_inbound_route, [&] { return inbound_route; })) return Ref();

    Ref return_times[2];
    if (!call_on_route(f, n_get_ret_times, get_ret_times, search_result, nullptr, return_times)) return Ref();
    Ref inbound_details = leg_details(f, search_result, Legs::inbound);
    if (!inbound_details) return Ref();
    Ref inbound_leg_compact =
        new_list({inbound_route.get(), return_times[0].get(), return_duration.get(), return_times[1].get(), K(f, t_x)});
    if (!inbound_leg_compact) return Ref();
    return Ref::steal(PyTuple_Pack(4, outbound_leg_compact.get(), inbound_leg_compact.get(), outbound_details.get(),
                                   inbound_details.get()));
}

constexpr FunctionDef route_details_def =
    define_function("route_details",
                    "\n"
                    "    Parses route details\n"
                    "\n"
                    "    :param route_plan: (list) list of dicts with route route details\n"
                    "    :param leg: (str) Inbound or outbound leg\n"
                    "    :returns:  (list) list of lists with route details\n"
                    "    ",
                    {"route_plan", "leg"}, route_details);

constexpr FunctionDef get_ret_times_def =
    define_function("get_ret_times",
                    "\n"
                    "    Parse return route data and find departure and arrival times\n"
                    "\n"
                    "    :param route_plan: (list) List of dict with  leg information\n"
                    "    :returns: (list) departure time and arrival time\n"
                    "    ",
                    {"route_plan"}, get_ret_times);

constexpr FunctionDef i_parser_def =
    define_function("i_parser",
                    "\n"
                    "    Parse itinerary data for the results of flight search\n"
                    "\n"
                    "    :param search_result: (dict) A python dictionary with flight information\n"
                    "    :param round_trip: (boolean) If it's a round trip\n"
                    "    :returns: (list) outbound and inbound leg information\n"
                    "    ",
                    {"search_result", "round_trip"}, i_parser);

// The builtin function `name` of the builtins module, or None if that name
// is bound to anything else there now.
Ref builtin_function(const char* name) {
    Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
    if (!builtins) return Ref();
    Ref function = Ref::steal(PyObject_GetAttrString(builtins.get(), name));
    if (!function) return Ref();
    if (!PyCFunction_Check(function.get()) || PyCFunction_GetSelf(function.get()) != builtins.get())
        return Ref::borrow(Py_None);
    Ref function_name = Ref::steal(PyObject_GetAttrString(function.get(), "__name__"));
    if (!function_name) return Ref();
    int same = PyUnicode_Check(function_name.get()) && PyUnicode_CompareWithASCIIString(function_name.get(), name) == 0;
    return Ref::borrow(same ? function.get() : Py_None);
}

[[nodiscard]] bool set_up_tripscope(PyObject* module) {
    if (!check_display_writer()) return false;
    if (!import_from(module, "datetime", 0, {"datetime"})) return false;
    if (!import_module_as(module, "logging")) return false;
    if (!import_from(module, "settings", 1, {"leg_details_header"})) return false;
    if (PyModule_AddStringConstant(module, "__author__", "The skarvel developers") < 0) return false;
    if (PyModule_AddStringConstant(module, "__email__", "developers@skarvel.invalid") < 0) return false;

    Ref std_datetime = Ref::steal(PyObject_GetAttrString(module, "datetime"));
    Ref zero = Ref::steal(PyLong_FromLong(0));
    Ref one = Ref::steal(PyLong_FromLong(1));
    Ref builtin_min = builtin_function("min");
    Ref builtin_max = builtin_function("max");
    if (!std_datetime || !zero || !one || !builtin_min || !builtin_max) return false;
    Ref consts = make_consts(
        {
#define X(id, text) text,
            TRIPSCOPE_TEXTS(X)
#undef X
        },
        {zero.get(), one.get(), std_datetime.get(), builtin_min.get(), builtin_max.get()});
    Rules rules = Rules::running();
    Ref type = new_function_type(rules);
    if (!consts || !type) return false;
    for (const FunctionDef* def : {&route_details_def, &get_ret_times_def, &i_parser_def})
        if (!add_function(module, type.get(), *def, consts.get(), rules)) return false;
    return true;
}

int exec_tripscope(PyObject* module) {
    return guarded([module] { return set_up_tripscope(module); });
}

PyModuleDef_Slot tripscope_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_tripscope)},
    {0, nullptr},  // sentinel
};

PyModuleDef tripscope_module = {
    PyModuleDef_HEAD_INIT,
    "tripscope",
    "Search-results parsing for skarvel: itineraries into summary rows and leg tables.",
    0,
    nullptr,
    tripscope_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace skarvel

PyMODINIT_FUNC PyInit_tripscope() { return PyModuleDef_Init(&skarvel::tripscope_module); }
