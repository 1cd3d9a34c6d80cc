// skarvel.towerdesk: runs one flight search end to end and prints it.
#include "core/calls.hpp"
#include "core/function.hpp"

namespace skarvel {
namespace {

// Texts the function uses, interned once per module; the X-list keeps the
// enum and the texts in step. Prefixes: n_ name looked up (global or
// attribute), p_ parameter name passed as a keyword, k_ key read with [],
// t_ text passed on, c_ colour, m_ message shown, r_ text of a debug record.
#define TOWERDESK_TEXTS(X)                                    \
    X(n_click, "click")                                       \
    X(n_secho, "secho")                                       \
    X(n_style, "style")                                       \
    X(n_inspect, "inspect")                                   \
    X(n_currentframe, "currentframe")                         \
    X(n_getargvalues, "getargvalues")                         \
    X(n_logging, "logging")                                   \
    X(n_debug, "debug")                                       \
    X(n_requests, "requests")                                 \
    X(n_get, "get")                                           \
    X(n_status_code, "status_code")                           \
    X(n_currency_validator, "currency_validator")             \
    X(n_session_manager, "session_manager")                   \
    X(n_get_api_endpoints, "get_api_endpoints")               \
    X(n_generate_payload, "generate_payload")                 \
    X(n_respose_handler, "respose_handler")                   \
    X(n_write_file, "write_file")                             \
    X(n_request_timeout, "request_timeout")                   \
    X(n_i_parser, "i_parser")                                 \
    X(n_tabulate, "tabulate")                                 \
    X(n_print, "print")                                       \
    X(n_max_col_length, "max_col_length")                     \
    X(p_fg, "fg")                                             \
    X(p_value, "value")                                       \
    X(p_use_prev_search, "use_prev_search")                   \
    X(p_endpoint, "endpoint")                                 \
    X(p_data, "data")                                         \
    X(p_currency_code, "currency_code")                       \
    X(p_fetch_rows, "fetch_rows")                             \
    X(p_sort, "sort")                                         \
    X(p_params, "params")                                     \
    X(p_timeout, "timeout")                                   \
    X(p_response, "response")                                 \
    X(p_data_stream, "data_stream")                           \
    X(p_file_name, "file_name")                               \
    X(p_search_result, "search_result")                       \
    X(p_round_trip, "round_trip")                             \
    X(p_tablefmt, "tablefmt")                                 \
    X(k_data, "data")                                         \
    X(k_round_trip, "round_trip")                             \
    X(t_default, "default")                                   \
    X(t_file_name, "search_results.json")                     \
    X(t_grid, "grid")                                         \
    X(t_tilde, "~")                                           \
    X(c_cyan, "cyan")                                         \
    X(c_green, "green")                                       \
    X(c_magenta, "magenta")                                   \
    X(c_blue, "blue")                                         \
    X(m_initializing, "[i] Initializing program.....")        \
    X(m_preparing, "[i] Preparing airbase.....")              \
    X(m_getting_ready, "[i] Getting ready for take off.....") \
    X(m_requesting, "[i] Requesting to take off.....")        \
    X(m_cleared, "[#] Cleared for takeoff.....")              \
    X(m_publishing, "[#] Publishing flight schedules.....")   \
    X(r_making_call, "Making API call.....")                  \
    X(r_status_code, "Status code: ")

// The enumerators count from 0 in list order, and set_up_towerdesk expands the same list into the
// texts given to make_consts, so n_click is 0 and n_secho 1 in both. An entry added to only one of
// the two expansions would shift every text after it. One text may stand under two ids, as "data"
// does for p_data and k_data.
enum Const : Py_ssize_t {
#define X(id, text) id,
    TOWERDESK_TEXTS(X)
#undef X
};

// Callers hand the pointer straight on and never release it.
inline PyObject* K(Function* f, Const c) { return konst(f, c); }

// module.attribute, both looked up now.
Ref global_attr(Function* f, Const module, Const attribute) {
    // Nothing is remembered between calls, so a rebound module or attribute is seen by the next
    // call. An empty Ref means that one of the two steps failed, and the second is skipped when
    // the first fails.
    Ref object = lookup(f, K(f, module));
    return object ? module_attr(object.get(), K(f, attribute)) : Ref();
}

// click.secho(text, fg=colour), or click.secho(text) with no colour.
[[nodiscard]] bool secho(Function* f, PyObject* text, PyObject* colour) {
    // The local name hides the overloaded function, so the calls below go to click's secho. A null
    // colour needs its own form of call, since the keyword pair would otherwise carry a null
    // value. What the call returns is dropped; only its success counts.
    Ref secho = global_attr(f, n_click, n_secho);
    if (!secho) return false;
    return colour ? bool(call(secho.get(), {text}, {{K(f, p_fg), colour}})) : bool(call(secho.get(), text));
}

// Both arguments are enumerators, so a colour is passed every time: 0 here is n_click, not "no
// colour".
[[nodiscard]] bool secho(Function* f, Const text, Const colour) { return secho(f, K(f, text), K(f, colour)); }

[[nodiscard]] bool debug(Function* f, PyObject* text) {
    // The function is found before the call and the result reduced to success or failure, as in
    // secho.
    Ref debug = global_attr(f, n_logging, n_debug);
    return debug && call(debug.get(), text);
}

using Keyword = std::pair<Const, PyObject*>;

// A companion called by keyword: name(k1=v1, ...). The arrays take their
// size from the call's keyword list.
template <std::size_t N>
Ref companion(Function* f, Const name, const Keyword (&keywords)[N]) {
    // N is deduced from the braced list, 1 for the currency_validator call and 4 for
    // generate_payload, so a list of a wrong size stops the build and not the run.
    static_assert(N >= 1 && N <= std::size_t(max_params), "a companion takes 1 to max_params keywords");
    // The keyword values are finished objects by now, so a missing name is reported before the
    // call but after whatever produced those values.
    Ref callee = lookup(f, K(f, name));
    if (!callee) return Ref();
    // Plain pointers without ownership: the caller's Refs must outlive the call. names[i] and
    // values[i] belong together by position.
    PyObject* names[N];
    PyObject* values[N];
    for (std::size_t i = 0; i < N; i++) {
        names[i] = K(f, keywords[i].first);
        values[i] = keywords[i].second;
    }
    return call_keywords(callee.get(), names, values, int(N));
}

// The arguments of the interpreted function that called us, one record each.
[[nodiscard]] bool log_caller_inputs(Function* f) {
    // A compiled function has no interpreter frame of its own, so currentframe() answers with the
    // frame of the Python code that called flight_control.
    Ref currentframe = global_attr(f, n_inspect, n_currentframe);
    if (!currentframe) return false;
    Ref frame = call(currentframe.get());
    if (!frame) return false;
    Ref getargvalues = global_attr(f, n_inspect, n_getargvalues);
    if (!getargvalues) return false;
    Ref info = call(getargvalues.get(), frame.get());
    if (!info) return false;
    // getargvalues gives four parts: argument names, the *args name, the **kwargs name and the
    // locals. Only the first and last are read, so what the caller received through *args or
    // **kwargs gets no record.
    Ref arg_info[4];
    if (!unpack(info.get(), 4, arg_info)) return false;
    frame = Ref();  // a frame kept alive holds all its locals
    Ref& args = arg_info[0];
    Ref& values = arg_info[3];
    Ref names = Ref::steal(PyObject_GetIter(args.get()));
    if (!names) return false;
    while (Ref item = Ref::steal(PyIter_Next(names.get()))) {
        // Looked up again for each argument and before its texts are made, because formatting a
        // value can run Python code that rebinds the logger. An argument currency_code holding
        // "USD" gives the record "currency_code Input: USD".
        Ref debug = global_attr(f, n_logging, n_debug);
        if (!debug) return false;
        Ref name_text = text_form(item.get());
        if (!name_text) return false;
        Ref value = getitem(values.get(), item.get());
        if (!value) return false;
        Ref value_text = text_form(value.get());
        if (!value_text) return false;
        Ref message = concat({name_text.get(), " Input: ", value_text.get()});
        if (!message || !call(debug.get(), message.get())) return false;
    }
    // PyIter_Next returns null both at the end and on an error, so only the pending error tells
    // them apart. A caller without arguments skips the loop and succeeds here.
    return !PyErr_Occurred();
}

// print(tabulate(rows, tablefmt="grid"))
[[nodiscard]] bool print_table(Function* f, PyObject* rows) {
    // The outer callee is looked up first, as Python evaluates a nested call, so a missing print
    // fails before any table is made.
    Ref print = lookup(f, K(f, n_print));
    if (!print) return false;
    Ref tabulate = lookup(f, K(f, n_tabulate));
    if (!tabulate) return false;
    Ref table = call(tabulate.get(), {rows}, {{K(f, p_tablefmt), K(f, t_grid)}});
    return table && call(print.get(), table.get());
}

// print(tabulate([row], tablefmt="grid"))
[[nodiscard]] bool print_summary(Function* f, PyObject* row) {
    Ref rows = Ref::steal(PyList_New(1));
    if (!rows) return false;
    // PyList_SetItem takes over a reference, so a new one is made for it; the caller keeps its own
    // to row. Index 0 is within the fresh one-item list.
    PyList_SetItem(rows.get(), 0, Ref::borrow(row).release());
    return print_table(f, rows.get());
}

// click.secho(f"{click.style(tabulate(leg_table, tablefmt='grid'), fg='magenta')}")
[[nodiscard]] bool show_leg_table(Function* f, PyObject* leg_table) {
    // style encloses the tabulate call and is therefore looked up before it, while secho is looked
    // up once the styled table exists.
    Ref style = global_attr(f, n_click, n_style);
    if (!style) return false;
    Ref tabulate = lookup(f, K(f, n_tabulate));
    if (!tabulate) return false;
    Ref table = call(tabulate.get(), {leg_table}, {{K(f, p_tablefmt), K(f, t_grid)}});
    if (!table) return false;
    Ref formatted = call(style.get(), {table.get()}, {{K(f, p_fg), K(f, c_magenta)}});
    if (!formatted) return false;
    Ref secho = global_attr(f, n_click, n_secho);
    if (!secho) return false;
    // An object that is not a str, which a replaced style could return, is turned into text before
    // it is printed.
    Ref text = text_form(formatted.get());
    return text && call(secho.get(), text.get());
}

// One search result: summaries, details on request, the separator.
[[nodiscard]] bool publish(Function* f, PyObject* flight_data, PyObject* trip_info, PyObject* show_details) {
    // Looked up before trip_info is read, so a missing parser is reported ahead of a missing
    // "round_trip" key.
    Ref i_parser = lookup(f, K(f, n_i_parser));
    if (!i_parser) return false;
    Ref round_trip = getitem(trip_info, K(f, k_round_trip));
    if (!round_trip) return false;
    PyObject* names[] = {K(f, p_search_result), K(f, p_round_trip)};
    PyObject* values[] = {flight_data, round_trip.get()};
    Ref result = call_keywords(i_parser.get(), names, values, 2);
    if (!result) return false;
    Ref legs[4];  // outbound_leg, inbound_leg, outbound_details, inbound_details
    // The parser must give exactly four parts. For a one-way trip it puts empty texts in places 1
    // and 3, which is why those are read only in the round-trip branch below.
    if (!unpack(result.get(), 4, legs)) return false;

    if (!print_summary(f, legs[0].get())) return false;
    int details = PyObject_IsTrue(show_details);
    // PyObject_IsTrue gives -1 on an error, which would pass as true, so the sign is tested first.
    // The outbound details are in place 2.
    if (details < 0 || (details && !show_leg_table(f, legs[2].get()))) return false;
    // Read afresh: the parser and the printing above ran Python code that may have changed
    // trip_info.
    round_trip = getitem(trip_info, K(f, k_round_trip));
    if (!round_trip) return false;
    int is_round_trip = PyObject_IsTrue(round_trip.get());
    if (is_round_trip < 0) return false;
    if (is_round_trip) {
        if (!print_summary(f, legs[1].get())) return false;
        // The truth of show_details is asked again for the inbound leg, not carried over, since
        // asking can run the object's own code.
        details = PyObject_IsTrue(show_details);
        if (details < 0 || (details && !show_leg_table(f, legs[3].get()))) return false;
    }

    Ref secho = global_attr(f, n_click, n_secho);
    if (!secho) return false;
    Ref width = lookup(f, K(f, n_max_col_length));
    if (!width) return false;
    // Python's own text * number: a width of 5 gives "~~~~~", zero or less an empty text, and a
    // width that is no integer raises TypeError.
    Ref separator = Ref::steal(PyNumber_Multiply(K(f, t_tilde), width.get()));
    return separator && call(secho.get(), {separator.get()}, {{K(f, p_fg), K(f, c_blue)}});
}

// Results feed forward: the validated currency and the trip info make the payload, the payload
// makes the request, the handled response gives the rows, and publish prints each row with the
// same trip info. The args are in the order of the names in flight_control_def and are only
// borrowed. Every failing step returns an empty Ref at once, and the Refs made so far release
// themselves.
Ref flight_control(Function* f, PyObject* const* args) {
    PyObject* currency_code = args[0];
    PyObject* number_of_rows = args[1];
    PyObject* do_sort = args[2];
    PyObject* show_details = args[3];
    PyObject* search_param = args[4];
    PyObject* save_search_results = args[5];

    if (!secho(f, m_initializing, c_cyan) || !secho(f, m_preparing, c_cyan)) return Ref();
    if (!log_caller_inputs(f)) return Ref();

    // The payload gets this result, not the caller's currency_code.
    Ref valid_currency = companion(f, n_currency_validator, {{p_value, currency_code}});
    if (!valid_currency) return Ref();
    Ref trip_info = companion(f, n_session_manager, {{p_use_prev_search, search_param}});
    if (!trip_info) return Ref();
    Ref api_endpoint = companion(f, n_get_api_endpoints, {{p_endpoint, K(f, t_default)}});
    if (!api_endpoint) return Ref();
    Ref payload = companion(f, n_generate_payload,
                            {{p_data, trip_info.get()},
                             {p_currency_code, valid_currency.get()},
                             {p_fetch_rows, number_of_rows},
                             {p_sort, do_sort}});
    if (!payload) return Ref();
    if (!secho(f, m_getting_ready, c_cyan) || !secho(f, m_requesting, c_cyan)) return Ref();
    if (!debug(f, K(f, r_making_call))) return Ref();

    // requests.get and the timeout are both found before the request goes out, so a missing name
    // costs no network call. requests puts params into the query string.
    Ref get = global_attr(f, n_requests, n_get);
    if (!get) return Ref();
    Ref timeout = lookup(f, K(f, n_request_timeout));
    if (!timeout) return Ref();
    Ref api_response =
        call(get.get(), {api_endpoint.get()}, {{K(f, p_params), payload.get()}, {K(f, p_timeout), timeout.get()}});
    if (!api_response) return Ref();
    // The logger is looked up before status_code is read, as Python evaluates a callee before its
    // arguments.
    Ref status_debug = global_attr(f, n_logging, n_debug);
    if (!status_debug) return Ref();
    Ref status = getattr(api_response.get(), K(f, n_status_code));
    if (!status) return Ref();
    Ref status_text = text_form(status.get());
    if (!status_text) return Ref();
    // A status of 200 is logged as "Status code: 200". The number decides nothing here: the
    // response goes on to respose_handler whatever it is.
    Ref status_record = Ref::steal(PyUnicode_Concat(K(f, r_status_code), status_text.get()));
    if (!status_record || !call(status_debug.get(), status_record.get())) return Ref();

    Ref json_response = companion(f, n_respose_handler, {{p_response, api_response.get()}});
    if (!json_response) return Ref();
    if (!secho(f, m_cleared, c_green)) return Ref();
    // Saving comes before publishing, so write_file has already been called if a later row fails
    // to print. As elsewhere, -1 is an error and must not count as yes.
    int save = PyObject_IsTrue(save_search_results);
    if (save < 0) return Ref();
    if (save && !companion(f, n_write_file, {{p_data_stream, json_response.get()}, {p_file_name, K(f, t_file_name)}}))
        return Ref();

    if (!secho(f, m_publishing, c_green)) return Ref();
    Ref data = getitem(json_response.get(), K(f, k_data));
    if (!data) return Ref();
    Ref results = Ref::steal(PyObject_GetIter(data.get()));
    if (!results) return Ref();
    // Each row is released before the next is fetched. With no rows the loop ends at once, and
    // only the heading has been printed.
    while (Ref flight_data = Ref::steal(PyIter_Next(results.get())))
        if (!publish(f, flight_data.get(), trip_info.get(), show_details)) return Ref();
    // Separates the end of the rows from an iterator that failed midway.
    if (PyErr_Occurred()) return Ref();
    return Ref::borrow(Py_None);
}

// The order of the parameter names is a contract with the indices flight_control reads:
// "currency_code" is args[0] and "save_search_results" args[5]. Change both together.
constexpr FunctionDef flight_control_def = define_function(
    "flight_control",
    "\n"
    "    Flight control for skarvel, manages api calls and results\n"
    "\n"
    "    :param currency_code: (str) ISO 4217 currency code\n"
    "    :param number_of_rows: (int) Number of rows to show for result\n"
    "    :param do_sort: (str) Sort result based on provided input\n"
    "    :param show_details: (boolean) Display flight details\n"
    "    :param search_params: (boolean) whether to use new set of question or to use the previous one\n"
    "    :param save_search_results: (boolean) whether to save search results or not\n"
    "    :returns: (stdout) Flight information on screen\n"
    "    ",
    {"currency_code", "number_of_rows", "do_sort", "show_details", "search_param", "save_search_results"},
    flight_control);

// The imports bind the names that flight_control looks up at run time, so each must match its text
// in the list above. The first failure ends the set-up and with it the import.
[[nodiscard]] bool set_up_towerdesk(PyObject* module) {
    for (const char* name : {"inspect", "json", "logging", "os", "sys", "click", "requests"})
        if (!import_module_as(module, name)) return false;
    // The number is the import level: 0 for an installed package, 1 for a sibling module within
    // skarvel.
    if (!import_from(module, "tabulate", 0, {"tabulate"})) return false;
    if (!import_from(module, "operations", 1, {"respose_handler", "write_file", "session_manager"})) return false;
    if (!import_from(module, "settings", 1,
                     {"get_api_endpoints", "generate_payload", "max_col_length", "request_timeout"}))
        return false;
    if (!import_from(module, "tripscope", 1, {"i_parser"})) return false;
    if (!import_from(module, "utils", 1, {"debug_manager", "initial_message", "show_info", "currency_validator"}))
        return false;
    if (PyModule_AddStringConstant(module, "__author__", "The skarvel developers") < 0) return false;
    if (PyModule_AddStringConstant(module, "__email__", "developers@skarvel.invalid") < 0) return false;

    // Same list and order as the enum. The second list is for constants that are not texts, of
    // which this module has none.
    Ref consts = make_consts(
        {
#define X(id, text) text,
            TOWERDESK_TEXTS(X)
#undef X
        },
        {});
    Rules rules = Rules::running();
    Ref type = new_function_type(rules);
    if (!consts || !type) return false;
    return add_function(module, type.get(), flight_control_def, consts.get(), rules);
}

// An exec slot must answer 0, or -1 with an exception set; guarded turns the bool into that.
int exec_towerdesk(PyObject* module) {
    return guarded([module] { return set_up_towerdesk(module); });
}

// The interpreter keeps pointers to this table and to the definition below, so both have static
// storage.
PyModuleDef_Slot towerdesk_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_towerdesk)},
    {0, nullptr},  // sentinel
};

// The 0 is the size of per-module C state: none is needed. The method table is null because
// set_up_towerdesk adds flight_control itself.
PyModuleDef towerdesk_module = {
    PyModuleDef_HEAD_INIT,
    "towerdesk",
    "Flight control for skarvel: runs one search and prints its schedules.",
    0,
    nullptr,
    towerdesk_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace skarvel

// Returns the definition, not a finished module; the import system then runs the create and exec
// slots. It stands outside the unnamed namespace because the loader must find the symbol by this
// exact name.
PyMODINIT_FUNC PyInit_towerdesk() { return PyModuleDef_Init(&skarvel::towerdesk_module); }
