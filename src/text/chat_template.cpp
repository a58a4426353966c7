/*
 * Turns template source in a subset of Jinja2 into text. load runs the lexer, the parser and
 * check_names in that order and keeps the node tree when the three succeed; render walks that tree
 * with a fresh renderer whose scopes hold the variables. Values are chat_value, whose lists and
 * dictionaries are shared between copies, so a change to a namespace inside a loop is seen outside
 * it. Refusals travel as exceptions, syntax_error at load and render_error while rendering, which
 * load and render turn into false and a message. Limits on output, steps, nesting and range are
 * checked along the way.
 */
#include "text/chat_template.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>

// ============================================================ values

struct chat_value::callable_t {
    std::string name;      // a global's name or a method's name
    // Held as a value, so a method taken from a temporary string still has its receiver when it is
    // called; a dictionary receiver shares its storage with the original.
    chat_value self;       // the receiver of a method (UNDEFINED for a global)
    // renderer::call looks at this before it compares names, so a method is not mistaken for a
    // global that has the same name.
    bool is_method = false;
};

chat_value chat_value::none() {
    chat_value v;
    v.kind = NONE;
    return v;
}
chat_value chat_value::boolean(bool x) {
    chat_value v;
    v.kind = BOOL;
    v.b = x;
    return v;
}
chat_value chat_value::integer(int64_t x) {
    chat_value v;
    v.kind = INT;
    v.i = x;
    return v;
}
chat_value chat_value::number(double x) {
    chat_value v;
    v.kind = FLOAT;
    v.f = x;
    return v;
}
chat_value chat_value::string(std::string x) {
    chat_value v;
    v.kind = STRING;
    v.s = std::move(x);
    return v;
}
// The list lives behind a shared pointer: copying the value copies the handle, and the copies see
// each other's pushes. Code that needs a list of its own makes a new one, as arith does for list +
// list.
chat_value chat_value::new_list() {
    chat_value v;
    v.kind = LIST;
    v.list = std::make_shared<list_t>();
    return v;
}
// The entries are key and value pairs in the order they were added, shared between copies like a
// list's. That order is what for loops, items() and tojson show.
chat_value chat_value::new_dict() {
    chat_value v;
    v.kind = DICT;
    v.dict = std::make_shared<dict_t>();
    return v;
}
// Sets the text alone and leaves kind at its default, UNDEFINED. The reason kept in s comes out as
// the error message when undefined_error meets the value; printing the value gives an empty text.
chat_value chat_value::undefined(std::string why) {
    chat_value v;
    v.s = std::move(why);
    return v;
}
// Needs a value whose list is set, as new_list makes it. Do not keep the returned reference across
// another push, which may move the items.
chat_value &chat_value::push(chat_value v) {
    list->push_back(std::move(v));
    return list->back();
}
// A key already there keeps its place and gets the new value, another one is appended: with a = 1,
// b = 2, setting a to 3 leaves a first. The search is linear, and it is what keeps the keys
// unique, which equal relies on.
chat_value &chat_value::set(const std::string &key, chat_value v) {
    for (auto &kv : *dict)
        if (kv.first == key) {
            kv.second = std::move(v);
            return kv.second;
        }
    dict->emplace_back(key, std::move(v));
    return dict->back().second;
}
// Answers nullptr for a value that is no dictionary too, so callers need not check the kind first;
// a namespace counts as a dictionary here. The pointer is good until the dictionary gets another
// entry.
const chat_value *chat_value::find(const std::string &key) const {
    if (kind != DICT)
        return nullptr;
    for (const auto &kv : *dict)
        if (kv.first == key)
            return &kv.second;
    return nullptr;
}

namespace {

// Whether v is, or holds somewhere inside it, the dictionary target.
bool reaches(const chat_value &v, const void *target, int depth) {
    if (depth > 256)
        return true; // deeper than any template nests: treat as a cycle
    if (v.kind == chat_value::DICT) {
        // Compares the storage, not the contents: two dictionaries with equal entries are
        // different targets, while a copy of the namespace value has the same pointer and is
        // found.
        if (v.dict.get() == target)
            return true;
        for (const auto &kv : *v.dict)
            if (reaches(kv.second, target, depth + 1))
                return true;
    } else if (v.kind == chat_value::LIST) {
        for (const auto &e : *v.list)
            if (reaches(e, target, depth + 1))
                return true;
    }
    return false;
}

// An error of rendering: its message is what the user sees.
struct render_error {
    std::string message;
};

// A refusal at load: where and what.
struct syntax_error {
    // Both count from 1, and col counts characters rather than bytes, as lexer::where skips UTF-8
    // continuation bytes.
    int line, col;
    std::string message;
};

// Does not return, so a function with a result may end in a call of it. chat_template::render
// catches the exception and hands out the message as err.
[[noreturn]] void fail(std::string msg) { throw render_error{std::move(msg)}; }

// The most output one render makes, and the most items range() gives
// (the sandbox's limit).
constexpr size_t output_limit = 64u << 20;
constexpr int64_t range_limit = 100000;
// The deepest nesting of expressions and blocks a template may have.
constexpr int depth_limit = 200;
// The most statements and expressions one render evaluates: loops within
// loops end, but not always within a lifetime.
constexpr uint64_t step_limit = 1000000;

// ------------------------------------------------------------ UTF-8

// Decodes the code point at s[i], advancing i; a malformed byte is itself.
uint32_t utf8_next(const std::string &s, size_t &i) {
    unsigned char c = s[i];
    // The number of continuation bytes comes from the top bits of the lead byte: 0xC3 >> 5 is 6,
    // so n = 1; 0xE2 gives 2 and 0xF0 gives 3. A byte that starts no sequence, such as 0x80, gives
    // -1.
    int n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    // ASCII and bytes that start no sequence leave here, as does a sequence cut off by the end of
    // the string: the last byte needed is s[i + n], so i + n has to be below the size.
    if (n <= 0 || i + size_t(n) >= s.size()) {
        i++;
        return c;
    }
    // 0x3f >> n keeps the payload bits of the lead byte. For 0xE2 0x82 0xAC the mask is 0x0f and
    // cp starts as 2, then 2 << 6 | 2 = 0x82, then 0x82 << 6 | 0x2C = 0x20AC.
    uint32_t cp = c & (0x3f >> n);
    for (int k = 1; k <= n; k++) {
        unsigned char d = s[i + k];
        if ((d & 0xc0) != 0x80) {
            // Advances by a single byte, so that the bytes after a broken lead byte are decoded on
            // their own.
            i++;
            return c;
        }
        cp = cp << 6 | (d & 0x3f);
    }
    i += size_t(n) + 1;
    return cp;
}

// The size of cp decides the length: below 0x80 one byte, below 0x800 two, below 0x10000 three,
// else four. 0xE9 becomes 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9. There is no range check here;
// string_literal refuses an escape above 0x10ffff before it calls this.
void utf8_put(std::string &out, uint32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xc0 | cp >> 6);
        out += char(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += char(0xe0 | cp >> 12);
        out += char(0x80 | (cp >> 6 & 0x3f));
        out += char(0x80 | (cp & 0x3f));
    } else {
        out += char(0xf0 | cp >> 18);
        out += char(0x80 | (cp >> 12 & 0x3f));
        out += char(0x80 | (cp >> 6 & 0x3f));
        out += char(0x80 | (cp & 0x3f));
    }
}

// Gives strings the positions Python counts in, code points instead of bytes. Strip, slices and
// indexing work on this form and go back through from_code_points.
std::vector<uint32_t> code_points(const std::string &s) {
    std::vector<uint32_t> cps;
    for (size_t i = 0; i < s.size();)
        cps.push_back(utf8_next(s, i));
    return cps;
}

// Encodes the half-open range cps[from, to), so from == to gives an empty string. to must not
// exceed cps.size(), as nothing checks it here.
std::string from_code_points(const std::vector<uint32_t> &cps, size_t from, size_t to) {
    std::string out;
    for (size_t k = from; k < to; k++)
        utf8_put(out, cps[k]);
    return out;
}

// The byte offset of code point k of s (its size for k at the end or beyond).
size_t byte_offset(const std::string &s, int64_t k) {
    // Walks from the front, since characters differ in length: in "éa" code point 1 is at byte 2.
    // The loop stops at the end of s, so a k beyond it gives the size.
    size_t at = 0;
    for (; k > 0 && at < s.size(); k--)
        utf8_next(s, at);
    return at;
}

// Python's str.isspace()
bool is_space(uint32_t c) {
    // Wider than ascii_space: it takes 0x1c to 0x1f and the spaces beyond ASCII as well. Trimming
    // of template text and strip() go by this one, the gaps between the tokens of a tag by
    // ascii_space.
    return (c >= 9 && c <= 13) || (c >= 0x1c && c <= 0x20) || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
           c == 0x3000;
}

// Simple case mappings of the scripts chat text meets most: ASCII, Latin-1,
// Latin Extended-A, Greek and Cyrillic.
uint32_t to_upper(uint32_t c) {
    if (c >= 'a' && c <= 'z')
        return c - 32;
    if (c < 0x80)
        return c;
    // 0xf7, the division sign, lies among the small Latin-1 letters but has no case.
    if ((c >= 0xe0 && c <= 0xfe && c != 0xf7))
        return c - 32;
    // The capital of this letter lies outside Latin-1, so the distance of 32 does not hold for it.
    if (c == 0xff)
        return 0x178;
    if (c >= 0x100 && c <= 0x17f && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 && c != 0x17f) {
        bool odd_lower = (c < 0x138) || (c > 0x148 && c < 0x178);
        if (odd_lower ? (c & 1) : !(c & 1))
            return c - 1;
        return c;
    }
    // Greek small letters sit 32 above their capitals. The final sigma 0x3c2 would land on the
    // unassigned 0x3a2, so it is left out here and sent to 0x3a3, the capital of both sigmas,
    // below.
    if (c >= 0x3b1 && c <= 0x3c9 && c != 0x3c2)
        return c - 32;
    if (c == 0x3c2)
        return 0x3a3;
    if (c >= 0x430 && c <= 0x44f)
        return c - 32;
    // The second Cyrillic block is 80 away from its capitals, not 32: 0x451 becomes 0x401.
    if (c >= 0x450 && c <= 0x45f)
        return c - 80;
    return c;
}

uint32_t to_lower(uint32_t c) {
    if (c >= 'A' && c <= 'Z')
        return c + 32;
    if (c < 0x80)
        return c;
    // 0xd7, the multiplication sign, lies among the Latin-1 capitals but has no case.
    if (c >= 0xc0 && c <= 0xde && c != 0xd7)
        return c + 32;
    if (c == 0x178)
        return 0xff;
    if (c >= 0x100 && c <= 0x17f && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 && c != 0x17f) {
        // Capital and small letter are neighbours in this block, but which of the two is odd
        // changes along it: 0x100 is even and becomes 0x101, 0x139 is odd and becomes 0x13a. 0x178
        // has already left above, as its partner is 0xff.
        bool odd_lower = (c < 0x138) || (c > 0x148 && c < 0x178);
        if (odd_lower ? !(c & 1) : (c & 1))
            return c + 1;
        return c;
    }
    // 0x3a2 is unassigned; adding 32 to it would make a final sigma out of nothing.
    if (c >= 0x391 && c <= 0x3a9 && c != 0x3a2)
        return c + 32;
    if (c >= 0x410 && c <= 0x42f)
        return c + 32;
    if (c >= 0x400 && c <= 0x40f)
        return c + 80;
    return c;
}

std::string map_case(const std::string &s, bool upper) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        uint32_t c = utf8_next(s, i);
        // The sharp s has no single capital, and Python's upper() writes SS. The result may
        // therefore have more characters than the source.
        if (upper && c == 0xdf) {
            out += "SS";
            continue;
        }
        utf8_put(out, upper ? to_upper(c) : to_lower(c));
    }
    return out;
}

// ------------------------------------------------------------ Python's spelling of values

std::string type_name(const chat_value &v) {
    // These are Python's names, since they go into messages such as 'int' object is not iterable.
    // A namespace is told from a plain dictionary although both have the kind DICT.
    switch (v.kind) {
    case chat_value::UNDEFINED: return "Undefined";
    case chat_value::NONE: return "NoneType";
    case chat_value::BOOL: return "bool";
    case chat_value::INT: return "int";
    case chat_value::FLOAT: return "float";
    case chat_value::STRING: return "str";
    case chat_value::LIST: return "list";
    case chat_value::DICT: return v.is_namespace ? "Namespace" : "dict";
    case chat_value::CALLABLE: return "function";
    }
    return "object";
}

// Python's repr() of a float: the shortest digits that read back, fixed
// notation for decimal exponents -4 ... 15, else d.ddde+XX.
std::string float_repr(double x) {
    if (std::isnan(x))
        return "nan";
    if (std::isinf(x))
        return x < 0 ? "-inf" : "inf";
    char buf[64];
    // Without a precision to_chars gives the fewest digits that read back as x, and the scientific
    // form puts digits and exponent where they are easy to find: 1234.5 becomes 1.2345e+03.
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string sci(buf, r.ptr);
    std::string sign;
    if (sci[0] == '-') {
        sign = "-";
        sci.erase(0, 1);
    }
    size_t e = sci.find('e');
    // stoi reads the sign with the number: "+03" is 3 and "-05" is -5.
    int exp10 = std::stoi(sci.substr(e + 1));
    std::string digits;
    for (size_t k = 0; k < e; k++)
        if (sci[k] != '.')
            digits += sci[k];
    std::string out;
    // 1e15 is printed as 1000000000000000.0 but 1e16 as 1e+16; 0.0001 stays in fixed notation
    // while 0.00001 becomes 1e-05. The exponent gets at least two digits.
    if (exp10 < -4 || exp10 >= 16) {
        out = digits.substr(0, 1);
        if (digits.size() > 1)
            out += "." + digits.substr(1);
        char eb[16];
        std::snprintf(eb, sizeof eb, "e%c%02d", exp10 < 0 ? '-' : '+', std::abs(exp10));
        out += eb;
    } else if (exp10 < 0) {
        // 0.00012 has the digits 12 and the exponent -4, so 4 - 1 = 3 zeros stand between the
        // point and the digits.
        out = "0." + std::string(size_t(-exp10 - 1), '0') + digits;
    } else {
        // Digits that end before the point are filled up with zeros and given .0, so that a float
        // does not look like an integer: 1200 has the digits 12 and exponent 3, so two zeros are
        // added. 12.5 has the digits 125 and exponent 1 and is cut after the second digit.
        if (digits.size() <= size_t(exp10) + 1) {
            out = digits + std::string(size_t(exp10) + 1 - digits.size(), '0') + ".0";
        } else {
            out = digits.substr(0, size_t(exp10) + 1) + "." + digits.substr(size_t(exp10) + 1);
        }
    }
    return sign + out;
}

bool printable(uint32_t c) {
    // Decides which characters string_repr writes as escapes: control characters, the soft hyphen
    // 0xad, and below the spaces and invisible marks beyond ASCII. The plain space 0x20 counts as
    // printable.
    if (c < 0x20 || c == 0x7f || (c >= 0x80 && c <= 0xa0) || c == 0xad)
        return false;
    if ((c >= 0x2000 && c <= 0x200f) || (c >= 0x2028 && c <= 0x202f) || (c >= 0x205f && c <= 0x2064) ||
        c == 0x3000 || c == 0xfeff || c == 0x1680)
        return false;
    return true;
}

std::string string_repr(const std::string &s) {
    bool has_single = s.find('\'') != std::string::npos, has_double = s.find('"') != std::string::npos;
    // Python prefers single quotes and changes to double ones when the text holds a single quote
    // and no double one. A text with both keeps single quotes outside and gets a backslash before
    // the inner ones.
    char q = has_single && !has_double ? '"' : '\'';
    std::string out(1, q);
    for (size_t i = 0; i < s.size();) {
        uint32_t c = utf8_next(s, i);
        if (c == uint32_t(q) || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (!printable(c)) {
            char b[16];
            // Four digits are enough for the second form, since the highest code point that
            // printable refuses is 0xfeff.
            if (c < 0x100)
                std::snprintf(b, sizeof b, "\\x%02x", c);
            else
                std::snprintf(b, sizeof b, "\\u%04x", c);
            out += b;
        } else {
            utf8_put(out, c);
        }
    }
    return out + q;
}

// Declared ahead because the two functions lean on each other: to_str hands lists, dictionaries
// and callables to repr, and repr hands none, booleans and numbers to to_str. The two sets do not
// overlap, so no value goes round in a circle.
std::string repr(const chat_value &v);

// Python's str() of a value, as {{ }} prints it.
std::string to_str(const chat_value &v) {
    switch (v.kind) {
    case chat_value::UNDEFINED: return "";
    case chat_value::NONE: return "None";
    case chat_value::BOOL: return v.b ? "True" : "False";
    case chat_value::INT: return std::to_string(v.i);
    case chat_value::FLOAT: return float_repr(v.f);
    // A string prints without quotes at the top, but inside a list or dictionary it passes through
    // repr and gets them, as in Python.
    case chat_value::STRING: return v.s;
    default: return repr(v);
    }
}

std::string repr(const chat_value &v) {
    switch (v.kind) {
    case chat_value::UNDEFINED: return "Undefined";
    case chat_value::STRING: return string_repr(v.s);
    case chat_value::LIST: {
        std::string out = "[";
        for (size_t k = 0; k < v.list->size(); k++)
            out += (k ? ", " : "") + repr((*v.list)[k]);
        return out + "]";
    }
    case chat_value::DICT: {
        std::string out = "{";
        for (size_t k = 0; k < v.dict->size(); k++)
            out += (k ? ", " : "") + string_repr((*v.dict)[k].first) + ": " + repr((*v.dict)[k].second);
        out += "}";
        // A namespace shares the dictionary's form but is wrapped, so that printed output tells
        // the two apart.
        return v.is_namespace ? "<Namespace " + out + ">" : out;
    }
    case chat_value::CALLABLE: return "<function " + v.fn->name + ">";
    default: return to_str(v);
    }
}

// json.dumps(v, ensure_ascii, indent, separators, sort_keys) as transformers
// defines its tojson filter.
struct json_style {
    bool ensure_ascii = false;
    // Kept apart from indent, because an indent of 0 has an empty indent text and still puts items
    // on lines of their own.
    bool indented = false;
    std::string indent;
    // The separators json.dumps uses without an indent. The tojson filter shortens item_sep to a
    // bare comma once an indent is given.
    std::string item_sep = ", ", key_sep = ": ";
    bool sort_keys = false;
};

void json_string(std::string &out, const std::string &s, bool ensure_ascii) {
    out += '"';
    for (size_t i = 0; i < s.size();) {
        uint32_t c = utf8_next(s, i);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (c < 0x20 || (ensure_ascii && c >= 0x7f)) {
                char b[16];
                if (c >= 0x10000) {
                    uint32_t u = c - 0x10000;
                    std::snprintf(b, sizeof b, "\\u%04x\\u%04x", 0xd800 + (u >> 10), 0xdc00 + (u & 0x3ff));
                } else {
                    std::snprintf(b, sizeof b, "\\u%04x", c);
                }
                out += b;
            } else {
                utf8_put(out, c);
            }
        }
    }
    out += '"';
}

// Appends to out and calls itself for nested values. level is the depth of v itself: its items are
// set at level + 1 and its closing bracket goes back to level.
void to_json(std::string &out, const chat_value &v, const json_style &st, int level) {
    auto newline = [&](int lv) {
        out += '\n';
        for (int k = 0; k < lv; k++)
            out += st.indent;
    };
    switch (v.kind) {
    case chat_value::NONE: out += "null"; return;
    case chat_value::BOOL: out += v.b ? "true" : "false"; return;
    case chat_value::INT: out += std::to_string(v.i); return;
    case chat_value::FLOAT:
        // NaN and the infinities have no form in JSON; these words are what Python's json.dumps
        // writes for them by default.
        if (std::isnan(v.f))
            out += "NaN";
        else if (std::isinf(v.f))
            out += v.f < 0 ? "-Infinity" : "Infinity";
        else
            out += float_repr(v.f);
        return;
    case chat_value::STRING: json_string(out, v.s, st.ensure_ascii); return;
    case chat_value::LIST:
        // An empty list stays on one line even with an indent; the general path would put a line
        // break between its brackets. The same goes for an empty dictionary below.
        if (v.list->empty()) {
            out += "[]";
            return;
        }
        out += '[';
        for (size_t k = 0; k < v.list->size(); k++) {
            if (k)
                out += st.item_sep;
            if (st.indented)
                newline(level + 1);
            to_json(out, (*v.list)[k], st, level + 1);
        }
        if (st.indented)
            newline(level);
        out += ']';
        return;
    case chat_value::DICT: {
        if (v.is_namespace)
            fail("Object of type Namespace is not JSON serializable");
        if (v.dict->empty()) {
            out += "{}";
            return;
        }
        std::vector<const std::pair<std::string, chat_value> *> items;
        for (const auto &kv : *v.dict)
            items.push_back(&kv);
        // Sorts pointers instead of the entries, because the dictionary is shared with other
        // values whose order must not change.
        if (st.sort_keys)
            std::stable_sort(items.begin(), items.end(),
                             [](auto *a, auto *b) { return a->first < b->first; });
        out += '{';
        for (size_t k = 0; k < items.size(); k++) {
            if (k)
                out += st.item_sep;
            if (st.indented)
                newline(level + 1);
            json_string(out, items[k]->first, st.ensure_ascii);
            out += st.key_sep;
            to_json(out, items[k]->second, st, level + 1);
        }
        if (st.indented)
            newline(level);
        out += '}';
        return;
    }
    // An undefined value is refused rather than written as null, so a misspelt name that reaches
    // tojson shows up as an error. fail does not return, hence no break.
    case chat_value::UNDEFINED: fail("Object of type Undefined is not JSON serializable");
    case chat_value::CALLABLE: fail("Object of type function is not JSON serializable");
    }
}

// ------------------------------------------------------------ Python semantics

bool truthy(const chat_value &v) {
    // Python's rule: none, zero, empty strings and empty containers are false. A namespace is true
    // even without entries, as an object that has no length.
    switch (v.kind) {
    case chat_value::UNDEFINED:
    case chat_value::NONE: return false;
    case chat_value::BOOL: return v.b;
    case chat_value::INT: return v.i != 0;
    case chat_value::FLOAT: return v.f != 0;
    case chat_value::STRING: return !v.s.empty();
    case chat_value::LIST: return !v.list->empty();
    case chat_value::DICT: return v.is_namespace || !v.dict->empty();
    case chat_value::CALLABLE: return true;
    }
    return false;
}

bool is_number(const chat_value &v) {
    // A bool counts as a number, as in Python: True + 1 is 2 and True == 1 holds.
    return v.kind == chat_value::BOOL || v.kind == chat_value::INT || v.kind == chat_value::FLOAT;
}
bool is_integral(const chat_value &v) { return v.kind == chat_value::BOOL || v.kind == chat_value::INT; }
// For values that is_integral accepts; for another kind it would read i, which carries no meaning
// there.
int64_t as_int(const chat_value &v) { return v.kind == chat_value::BOOL ? int64_t(v.b) : v.i; }
double as_float(const chat_value &v) {
    // For values that is_number accepts. Integers beyond 2^53 may lose their low digits here,
    // which is why two integers are compared and computed without this step.
    return v.kind == chat_value::FLOAT ? v.f : double(as_int(v));
}

// Uses the reason stored by chat_value::undefined, so that the message names the variable or
// attribute that was missing and not just the operation that failed.
[[noreturn]] void undefined_error(const chat_value &v) { fail(v.s.empty() ? "undefined value" : v.s); }

bool equal(const chat_value &a, const chat_value &b) {
    if (is_number(a) && is_number(b)) {
        // Two integers are compared as integers, because large neighbours such as 2^53 and 2^53 +
        // 1 become the same double.
        if (is_integral(a) && is_integral(b))
            return as_int(a) == as_int(b);
        return as_float(a) == as_float(b);
    }
    // Different kinds are unequal, not an error: '1' == 1 is false, and so is none compared with
    // an undefined value. Mixed numbers have already been handled above.
    if (a.kind != b.kind)
        return false;
    switch (a.kind) {
    case chat_value::UNDEFINED:
    case chat_value::NONE: return true;
    case chat_value::STRING: return a.s == b.s;
    case chat_value::LIST:
        if (a.list->size() != b.list->size())
            return false;
        for (size_t k = 0; k < a.list->size(); k++)
            if (!equal((*a.list)[k], (*b.list)[k]))
                return false;
        return true;
    case chat_value::DICT:
        // Namespaces compare by identity, plain dictionaries by their contents.
        if (a.is_namespace || b.is_namespace)
            return a.dict == b.dict;
        if (a.dict->size() != b.dict->size())
            return false;
        // The sizes are equal and keys are unique, so it is enough to find each entry of a in b;
        // the order of the keys does not matter.
        for (const auto &kv : *a.dict) {
            const chat_value *o = b.find(kv.first);
            if (!o || !equal(kv.second, *o))
                return false;
        }
        return true;
    case chat_value::CALLABLE: return a.fn == b.fn;
    default: return false;
    }
}

// a < b as Python orders numbers, strings (by code point, as their UTF-8
// bytes do) and lists.
bool less(const chat_value &a, const chat_value &b, const char *op) {
    // op is there for the message and does not change the comparison. Numbers of different kinds
    // compare by value, so true is less than 2.
    if (is_number(a) && is_number(b)) {
        if (is_integral(a) && is_integral(b))
            return as_int(a) < as_int(b);
        return as_float(a) < as_float(b);
    }
    if (a.kind == chat_value::STRING && b.kind == chat_value::STRING)
        return a.s < b.s;
    if (a.kind == chat_value::LIST && b.kind == chat_value::LIST) {
        // The first pair of items that differ decides; when one list is the beginning of the
        // other, the shorter one is less: [1, 2] comes before [1, 2, 0].
        size_t n = std::min(a.list->size(), b.list->size());
        for (size_t k = 0; k < n; k++)
            if (!equal((*a.list)[k], (*b.list)[k]))
                return less((*a.list)[k], (*b.list)[k], op);
        return a.list->size() < b.list->size();
    }
    if (a.kind == chat_value::UNDEFINED)
        undefined_error(a);
    if (b.kind == chat_value::UNDEFINED)
        undefined_error(b);
    fail(std::string("'") + op + "' not supported between instances of '" + type_name(a) + "' and '" +
         type_name(b) + "'");
}

// x op y of 64-bit integers; the result must fit.
int64_t int_op(char op, int64_t x, int64_t y) {
    // Anything but + and - is taken as a multiplication, so the caller must pass one of the three.
    // Python's integers grow without limit while these have 64 bits, so a result that does not fit
    // is an error instead of a wrapped number.
    int64_t r = 0;
    bool overflow = op == '+' ? __builtin_add_overflow(x, y, &r)
                    : op == '-' ? __builtin_sub_overflow(x, y, &r)
                                : __builtin_mul_overflow(x, y, &r);
    if (overflow)
        fail("integer overflow");
    return r;
}

std::string repeat(const std::string &s, int64_t n) {
    // A count of zero or less gives an empty string, as in Python. The empty s has to leave here
    // as well, because its size is the divisor below.
    if (n <= 0 || s.empty())
        return "";
    // Tested by division before anything is built, since the product n * s.size() could itself
    // overflow. With the limit of 64 MiB a string of 4 bytes may be repeated 16777216 times.
    if (uint64_t(n) > output_limit / s.size())
        fail("string too long");
    std::string out;
    for (int64_t k = 0; k < n; k++)
        out += s;
    return out;
}

// Tries the string and list forms first and numbers after them. Two integers give an integer
// except for / and a negative exponent; a mix with a float is computed in doubles. Undefined
// operands fail at the top with their own reason.
chat_value arith(const std::string &op, const chat_value &a, const chat_value &b) {
    if (a.kind == chat_value::UNDEFINED)
        undefined_error(a);
    if (b.kind == chat_value::UNDEFINED)
        undefined_error(b);
    // Declared with a result although each path fails, so that arith can return it. The first two
    // messages are the ones Python has for str and list on the left of a plus.
    auto unsupported = [&]() -> chat_value {
        if (op == "+" && a.kind == chat_value::STRING)
            fail("can only concatenate str (not \"" + type_name(b) + "\") to str");
        if (op == "+" && a.kind == chat_value::LIST)
            fail("can only concatenate list (not \"" + type_name(b) + "\") to list");
        fail("unsupported operand type(s) for " + op + ": '" + type_name(a) + "' and '" + type_name(b) + "'");
    };
    if (op == "+") {
        if (a.kind == chat_value::STRING && b.kind == chat_value::STRING)
            return chat_value::string(a.s + b.s);
        if (a.kind == chat_value::LIST && b.kind == chat_value::LIST) {
            // Joins into a new list: appending to a's own list would change the other values that
            // share it.
            chat_value r = chat_value::new_list();
            *r.list = *a.list;
            r.list->insert(r.list->end(), b.list->begin(), b.list->end());
            return r;
        }
    }
    // Text may stand on either side of the count: '-' * 3 and 3 * '-' both give '---'. A list
    // times a number is not among the forms here and ends in unsupported().
    if (op == "*") {
        if (a.kind == chat_value::STRING && is_integral(b))
            return chat_value::string(repeat(a.s, as_int(b)));
        if (b.kind == chat_value::STRING && is_integral(a))
            return chat_value::string(repeat(b.s, as_int(a)));
    }
    if (!is_number(a) || !is_number(b))
        return unsupported();
    bool ints = is_integral(a) && is_integral(b);
    // Placed ahead of the integer branch because this division gives a float even for two
    // integers: 4 / 2 is 2.0.
    if (op == "/") {
        if (as_float(b) == 0)
            fail("division by zero");
        return chat_value::number(as_float(a) / as_float(b));
    }
    if (ints) {
        int64_t x = as_int(a), y = as_int(b);
        if (op == "+" || op == "-" || op == "*")
            return chat_value::integer(int_op(op[0], x, y));
        if (op == "//" || op == "%") {
            if (y == 0)
                fail(op == "//" ? "integer division or modulo by zero" : "integer modulo by zero");
            // The quotient would be 2^63, one more than int64_t holds, and the division itself
            // would be undefined in C++.
            if (x == std::numeric_limits<int64_t>::min() && y == -1)
                fail("integer overflow");
            int64_t q = x / y, m = x % y;
            // C++ cuts toward zero, Python rounds down. For -7 and 2 the machine gives q = -3 and
            // m = -1; the signs of m and y differ, so q becomes -4 and m becomes 1, and -4 * 2 + 1
            // is -7 again.
            if (m != 0 && ((m < 0) != (y < 0))) {
                q -= 1;
                m += y;
            }
            return chat_value::integer(op == "//" ? q : m);
        }
        if (op == "**") {
            if (y >= 0) {
                int64_t p = 1;
                // Multiplies step by step and stops early once the product is 0 or 1, so 1 **
                // 1000000000 ends after one round. For a base of 2 or more in size, the overflow
                // check ends the loop within 64 rounds, however large y is.
                for (int64_t k = 0; k < y; k++) {
                    if (__builtin_mul_overflow(p, x, &p))
                        fail("integer overflow");
                    if (p == 0 || p == 1)
                        break;
                }
                // A base of -1 reaches 1 in the second round and leaves the loop, so the parity of
                // y sets the sign: (-1) ** 5 stops with p = 1, and 5 is odd, so the result is -1.
                if (p == 1 && x == -1)
                    p = (y % 2) ? -1 : 1;
                return chat_value::integer(p);
            }
            // A negative exponent gives a float even for integers: 2 ** -1 is 0.5.
            return chat_value::number(std::pow(double(x), double(y)));
        }
    }
    double x = as_float(a), y = as_float(b);
    if (op == "+")
        return chat_value::number(x + y);
    if (op == "-")
        return chat_value::number(x - y);
    if (op == "*")
        return chat_value::number(x * y);
    if (op == "//" || op == "%") {
        if (y == 0)
            fail("float floor division by zero");
        // fmod takes the sign of x, Python's remainder that of y. For -7.5 and 2, fmod gives -1.5
        // and adding 2 makes it 0.5.
        double m = std::fmod(x, y);
        if (m != 0 && ((m < 0) != (y < 0)))
            m += y;
        if (op == "%")
            return chat_value::number(m);
        // x - m is a multiple of y up to rounding, so the quotient is taken to the nearest whole
        // number instead of being cut: (-7.5 - 0.5) / 2 is -4.
        return chat_value::number(std::floor((x - m) / y + 0.5));
    }
    if (op == "**")
        return chat_value::number(std::pow(x, y));
    return unsupported();
}

bool contains(const chat_value &container, const chat_value &item) {
    // What "in" means depends on the container: a part of a string, an equal item of a list, a key
    // of a dictionary. An undefined container holds nothing, so testing a missing field of a
    // message gives false instead of an error.
    switch (container.kind) {
    case chat_value::UNDEFINED: return false;
    case chat_value::STRING:
        if (item.kind != chat_value::STRING)
            fail("'in <string>' requires string as left operand, not " + type_name(item));
        return container.s.find(item.s) != std::string::npos;
    case chat_value::LIST:
        for (const auto &x : *container.list)
            if (equal(x, item))
                return true;
        return false;
    case chat_value::DICT:
        if (container.is_namespace)
            fail("argument of type 'Namespace' is not iterable");
        // Keys are strings, so an item of another kind is not found rather than refused.
        return item.kind == chat_value::STRING && container.find(item.s) != nullptr;
    default: fail("argument of type '" + type_name(container) + "' is not iterable");
    }
}

// The items a for loop or a filter walks: list items, dictionary keys,
// a string's characters.
std::vector<chat_value> iterate(const chat_value &v) {
    // Hands out a vector of its own, so the caller's walk is not disturbed when the template
    // changes what it got the items from. An undefined value gives no items, which makes a loop
    // over a missing name run zero times.
    std::vector<chat_value> items;
    switch (v.kind) {
    case chat_value::UNDEFINED: return items;
    case chat_value::LIST: return *v.list;
    case chat_value::DICT:
        if (v.is_namespace)
            break;
        for (const auto &kv : *v.dict)
            items.push_back(chat_value::string(kv.first));
        return items;
    case chat_value::STRING:
        for (size_t i = 0; i < v.s.size();) {
            // Cut from the original bytes, not decoded and encoded again, so the items joined give
            // back the string byte for byte.
            size_t from = i;
            utf8_next(v.s, i);
            items.push_back(chat_value::string(v.s.substr(from, i - from)));
        }
        return items;
    default: break;
    }
    // Numbers, none, callables and namespaces come here.
    fail("'" + type_name(v) + "' object is not iterable");
}

int64_t length(const chat_value &v) {
    // Counts what iterate would give: characters for a string, so 'é' has length 1, entries for a
    // dictionary, and 0 for an undefined value.
    switch (v.kind) {
    case chat_value::UNDEFINED: return 0;
    case chat_value::STRING: return int64_t(code_points(v.s).size());
    case chat_value::LIST: return int64_t(v.list->size());
    case chat_value::DICT:
        if (!v.is_namespace)
            return int64_t(v.dict->size());
        break;
    default: break;
    }
    fail("object of type '" + type_name(v) + "' has no len()");
}

std::string strip(const std::string &s, const chat_value *chars, bool left, bool right) {
    std::vector<uint32_t> cps = code_points(s), set;
    // chars left out, none or undefined means white space. A string is a set of characters, not a
    // prefix: stripping 'ab' from 'abcba' leaves 'c'.
    bool by_set = chars && chars->kind == chat_value::STRING;
    if (chars && !by_set && chars->kind != chat_value::NONE && chars->kind != chat_value::UNDEFINED)
        fail("strip arg must be None or str");
    if (by_set)
        set = code_points(chars->s);
    auto drop = [&](uint32_t c) {
        return by_set ? std::find(set.begin(), set.end(), c) != set.end() : is_space(c);
    };
    size_t from = 0, to = cps.size();
    // The tests of from against to keep the two walks from crossing when the whole text is
    // dropped; the result is then empty.
    while (left && from < to && drop(cps[from]))
        from++;
    while (right && to > from && drop(cps[to - 1]))
        to--;
    return from_code_points(cps, from, to);
}

std::vector<std::string> split(const std::string &s, const chat_value *sep, int64_t maxsplit) {
    std::vector<std::string> parts;
    // Without a separator, runs of white space split and none at the ends makes a part: '  a  b '
    // gives 'a' and 'b'. With one, neighbouring separators have an empty part between them: 'a,,b'
    // gives three parts.
    if (!sep || sep->kind == chat_value::NONE || sep->kind == chat_value::UNDEFINED) {
        std::vector<uint32_t> cps = code_points(s);
        size_t i = 0;
        while (true) {
            while (i < cps.size() && is_space(cps[i]))
                i++;
            if (i == cps.size())
                break;
            if (maxsplit >= 0 && int64_t(parts.size()) == maxsplit) {
                size_t end = cps.size();
                while (end > i && is_space(cps[end - 1]))
                    end--;
                parts.push_back(from_code_points(cps, i, end));
                break;
            }
            size_t j = i;
            while (j < cps.size() && !is_space(cps[j]))
                j++;
            parts.push_back(from_code_points(cps, i, j));
            i = j;
        }
        return parts;
    }
    if (sep->kind != chat_value::STRING)
        fail("must be str or None, not " + type_name(*sep));
    // Refused before the search, because an empty text is found at pos without moving on and the
    // loop below would not end.
    if (sep->s.empty())
        fail("empty separator");
    size_t pos = 0;
    while (true) {
        size_t at = s.find(sep->s, pos);
        // The rest becomes the last part even when it is empty: 'a,' gives 'a' and ''. With
        // maxsplit = 1, 'a,b,c' gives 'a' and 'b,c'. A negative maxsplit sets no limit.
        if (at == std::string::npos || (maxsplit >= 0 && int64_t(parts.size()) == maxsplit)) {
            parts.push_back(s.substr(pos));
            break;
        }
        parts.push_back(s.substr(pos, at - pos));
        pos = at + sep->s.size();
    }
    return parts;
}

std::string replace(const std::string &s, const std::string &from, const std::string &to, int64_t count) {
    std::string out;
    if (from.empty()) {
        // Python puts the replacement between every two characters and at both ends
        std::vector<uint32_t> cps = code_points(s);
        int64_t n = 0;
        // k runs up to and including cps.size() for the place after the last character: 'ab' with
        // '-' gives '-a-b-', and with a count of 2 it gives '-a-b'.
        for (size_t k = 0; k <= cps.size(); k++) {
            if (count < 0 || n < count) {
                out += to;
                n++;
            }
            if (k < cps.size())
                utf8_put(out, cps[k]);
            if (out.size() > output_limit)
                fail("string too long");
        }
        return out;
    }
    size_t pos = 0;
    int64_t n = 0;
    // A negative count sets no limit. The search goes on behind each match in s, so the text put
    // in is not searched again: replacing 'aa' by 'a' in 'aaaa' gives 'aa'.
    while (count < 0 || n < count) {
        size_t at = s.find(from, pos);
        if (at == std::string::npos)
            break;
        out += s.substr(pos, at - pos) + to;
        pos = at + from.size();
        n++;
        // Looked at within the loop, because a long replacement can make a short text grow with
        // each match.
        if (out.size() > output_limit)
            fail("string too long");
    }
    return out + s.substr(pos);
}

std::string capitalize(const std::string &s) {
    std::vector<uint32_t> cps = code_points(s);
    std::string out;
    // The rest is lowered as well, as Python does: 'hELLO' becomes 'Hello'.
    for (size_t k = 0; k < cps.size(); k++)
        utf8_put(out, k == 0 ? to_upper(cps[k]) : to_lower(cps[k]));
    return out;
}

// jinja's title: words begin after runs of '-', white space, '(', '{', '[', '<'
std::string title(const std::string &s) {
    std::vector<uint32_t> cps = code_points(s);
    std::string out;
    // Set after a separator and cleared by any other character, apostrophes and digits included:
    // "it's 2nd" becomes "It's 2nd", where str_title gives "It'S 2Nd".
    bool begin = true;
    for (uint32_t c : cps) {
        bool sep = c == '-' || c == '(' || c == '{' || c == '[' || c == '<' || is_space(c);
        if (sep) {
            utf8_put(out, c);
            begin = true;
        } else {
            utf8_put(out, begin ? to_upper(c) : to_lower(c));
            begin = false;
        }
    }
    return out;
}

// Python's str.title(): a cased character after an uncased one begins a word
std::string str_title(const std::string &s) {
    std::string out;
    bool prev_cased = false;
    for (size_t i = 0; i < s.size();) {
        uint32_t c = utf8_next(s, i);
        // A character has case when one of the mappings changes it. The sharp s is named apart,
        // since neither mapping touches it; at the start of a word it becomes Ss.
        bool cased = to_upper(c) != c || to_lower(c) != c || c == 0xdf;
        if (c == 0xdf && !prev_cased) {
            out += "Ss";
            prev_cased = true;
            continue;
        }
        utf8_put(out, !cased ? c : prev_cased ? to_lower(c) : to_upper(c));
        prev_cased = cased;
    }
    return out;
}

// Python's str.splitlines(): the lines without their breaks
std::vector<std::string> splitlines(const std::string &s) {
    std::vector<std::string> lines;
    std::string line;
    for (size_t i = 0; i < s.size();) {
        uint32_t c = utf8_next(s, i);
        bool brk = c == '\n' || c == '\r' || c == 0x0b || c == 0x0c || (c >= 0x1c && c <= 0x1e) || c == 0x85 ||
                   c == 0x2028 || c == 0x2029;
        if (!brk) {
            utf8_put(line, c);
            continue;
        }
        // \r\n is a single break; without this step the \n would add an empty line.
        if (c == '\r' && i < s.size() && s[i] == '\n')
            i++;
        lines.push_back(std::move(line));
        // Cleared because the content of a string that was moved from is unspecified, and the next
        // line is built in it.
        line.clear();
    }
    // Text after the last break is a line of its own, but a break at the very end starts none:
    // 'a\n' gives one line.
    if (!line.empty())
        lines.push_back(std::move(line));
    return lines;
}

// Python's indexing: a negative index counts from the end; nullopt when outside.
bool normalise_index(int64_t &i, int64_t n) {
    // Changes i in place, also when the answer is false, so a message about the index must take it
    // from the key again, as get_item does. With n = 3, -1 becomes 2 and -4 becomes -1, which is
    // outside.
    if (i < 0)
        i += n;
    return i >= 0 && i < n;
}

// The positions a slice start:stop:step takes out of n items.
std::vector<int64_t> slice_positions(int64_t n, const chat_value &start, const chat_value &stop,
                                     const chat_value &step) {
    // None and undefined both mean that the part was left out; the renderer leaves a part
    // undefined where the template writes nothing between the colons.
    auto given = [](const chat_value &v) {
        if (v.kind == chat_value::NONE || v.kind == chat_value::UNDEFINED)
            return false;
        if (!is_integral(v))
            fail("slice indices must be integers or None");
        return true;
    };
    int64_t st = given(step) ? as_int(step) : 1;
    // Refused because a step of 0 would not move the loops below.
    if (st == 0)
        fail("slice step cannot be zero");
    int64_t lo, hi;
    // Bounds outside the sequence are pulled to its ends instead of being refused: with n = 5,
    // [2:100] takes 2, 3, 4 and [-2:] takes 3, 4.
    auto clamp = [&](int64_t v, int64_t low, int64_t high) {
        if (v < 0)
            v += n;
        return std::max(low, std::min(high, v));
    };
    if (st > 0) {
        lo = given(start) ? clamp(as_int(start), 0, n) : 0;
        hi = given(stop) ? clamp(as_int(stop), 0, n) : n;
    } else {
        // Backwards the bounds shift by one: -1 stands for the place before the first item, so
        // that item 0 can still be taken. [::-1] of 3 items has lo = 2 and hi = -1 and takes 2, 1,
        // 0.
        lo = given(start) ? clamp(as_int(start), -1, n - 1) : n - 1;
        hi = given(stop) ? clamp(as_int(stop), -1, n - 1) : -1;
    }
    std::vector<int64_t> pos;
    if (st > 0)
        for (int64_t k = lo; k < hi; k += st)
            pos.push_back(k);
    else
        for (int64_t k = lo; k > hi; k += st)
            pos.push_back(k);
    return pos;
}

std::string object_desc(const chat_value &v) {
    // Gives the first half of messages such as 'dict object' has no attribute 'x'. None stands
    // bare, without quotes or the word object.
    if (v.kind == chat_value::NONE)
        return "None";
    if (v.is_namespace)
        return "'jinja2.utils.Namespace object'";
    return "'" + type_name(v) + " object'";
}

// Ties a name to its receiver without checking that such a method exists; get_attr does that
// before it comes here. Nothing runs until renderer::call gets the value.
chat_value method(const chat_value &self, const std::string &name) {
    chat_value v;
    v.kind = chat_value::CALLABLE;
    v.fn = std::make_shared<chat_value::callable_t>();
    v.fn->name = name;
    v.fn->self = self;
    v.fn->is_method = true;
    return v;
}

// self stays undefined and is_method false, which sends the call to the part of renderer::call
// that compares the names of the globals.
chat_value global_fn(const std::string &name) {
    chat_value v;
    v.kind = chat_value::CALLABLE;
    v.fn = std::make_shared<chat_value::callable_t>();
    v.fn->name = name;
    return v;
}

// Whether strings have a method of that name (the renderer's table).
bool is_string_method(const std::string &n);

// obj.name: an attribute first (a method), else the item of that name.
chat_value get_attr(const chat_value &obj, const std::string &name) {
    switch (obj.kind) {
    // Reading an attribute of an undefined value is an error, while a missing attribute of a
    // defined one gives an undefined value: message.a may be missing, but message.a.b then fails.
    // undefined_error does not return, so there is no fall into the next case.
    case chat_value::UNDEFINED: undefined_error(obj);
    case chat_value::DICT:
        // A dictionary's methods win over its keys in this form, so tool.items is the method even
        // when there is a key of that name; tool['items'] gives the entry. A namespace has no
        // methods, and its entries are its attributes.
        if (!obj.is_namespace && (name == "items" || name == "keys" || name == "values" || name == "get"))
            return method(obj, name);
        if (const chat_value *v = obj.find(name))
            return *v;
        break;
    case chat_value::STRING:
        if (is_string_method(name))
            return method(obj, name);
        break;
    default: break;
    }
    // No failure yet: the template may test the result with "is defined" or give it a default.
    return chat_value::undefined(object_desc(obj) + " has no attribute '" + name + "'");
}

// obj[key]: the item first, else the attribute of that name.
chat_value get_item(const chat_value &obj, const chat_value &key) {
    if (obj.kind == chat_value::UNDEFINED)
        undefined_error(obj);
    // An index outside gives an undefined value, so messages[0] of an empty list can be tested.
    // true and false pass as 1 and 0.
    if (is_integral(key) && (obj.kind == chat_value::LIST || obj.kind == chat_value::STRING)) {
        int64_t i = as_int(key);
        if (obj.kind == chat_value::LIST) {
            if (normalise_index(i, int64_t(obj.list->size())))
                return (*obj.list)[size_t(i)];
        } else {
            std::vector<uint32_t> cps = code_points(obj.s);
            if (normalise_index(i, int64_t(cps.size())))
                return chat_value::string(from_code_points(cps, size_t(i), size_t(i) + 1));
        }
        return chat_value::undefined(object_desc(obj) + " has no element " + std::to_string(as_int(key)));
    }
    if (key.kind == chat_value::STRING) {
        // A namespace is left out here because get_attr finds its entries anyway.
        if (obj.kind == chat_value::DICT && !obj.is_namespace)
            if (const chat_value *v = obj.find(key.s))
                return *v;
        return get_attr(obj, key.s);
    }
    return chat_value::undefined(object_desc(obj) + " has no element " + repr(key));
}

// ------------------------------------------------------------ lexer

enum tok_t { T_DATA, T_VAR_BEGIN, T_VAR_END, T_BLOCK_BEGIN, T_BLOCK_END, T_NAME, T_STRING, T_INT, T_FLOAT, T_OP, T_EOF };

// The parser's input. text holds the content, and a number also has its value in i or f, depending
// on type. Line and column are those of the first character and serve the messages.
struct token {
    tok_t type;
    std::string text; // data, name, operator, a string's value
    int64_t i = 0;
    double f = 0;
    int line = 1, col = 1;
};

// White space between the tokens of a tag, ASCII alone: a no-break space inside a tag is reported
// as an unexpected character.
bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Python's str.rstrip() of template text
std::string rstrip_text(const std::string &s) {
    // For the text before a tag that opens with a minus. It takes line breaks too, unlike the
    // trimming of a tag's indentation in run, which stops at the start of the line.
    std::vector<uint32_t> cps = code_points(s);
    size_t to = cps.size();
    while (to > 0 && is_space(cps[to - 1]))
        to--;
    return from_code_points(cps, 0, to);
}

// Cuts the source into plain text and the tokens of its tags. run switches between two modes: it
// looks for the next opening mark and emits the text before it, then tag or comment reads on to
// the end mark and reports whether a line break was consumed, which run needs for trimming the
// next text. The constructor normalises line breaks first, so the other methods meet \n alone.
class lexer {
public:
    explicit lexer(const std::string &source) {
        // line breaks are \n; one trailing line break is dropped
        for (size_t k = 0; k < source.size(); k++) {
            // A lone \r is a line break as well as \r\n; k steps over the \n of a pair, so that it
            // is not written twice.
            if (source[k] == '\r') {
                src_ += '\n';
                if (k + 1 < source.size() && source[k + 1] == '\n')
                    k++;
            } else {
                src_ += source[k];
            }
        }
        // A single line break goes, as in jinja's default setting: a source ending in two keeps
        // one.
        if (!src_.empty() && src_.back() == '\n')
            src_.pop_back();
    }

    std::vector<token> run() {
        // Whether the text about to be read begins a line: true at the start of the source and
        // after a tag whose end took a line break with it.
        bool line_starting = true;
        while (pos_ < src_.size()) {
            size_t at = pos_;
            while (true) {
                // A brace that opens no tag is plain text, and the search goes on behind it. A
                // brace that is the last character cannot open one either.
                at = src_.find('{', at);
                if (at == std::string::npos || at + 1 >= src_.size() ||
                    src_[at + 1] == '{' || src_[at + 1] == '%' || src_[at + 1] == '#')
                    break;
                at++;
            }
            if (at == std::string::npos || at + 1 >= src_.size()) {
                emit_data(src_.substr(pos_), pos_);
                pos_ = src_.size();
                break;
            }
            char kind = src_[at + 1];
            // A sign right after the opening mark controls the text before it: - trims it, + keeps
            // it as it is. It belongs to the mark, so pos_ is moved past it below.
            char sign = at + 2 < src_.size() && (src_[at + 2] == '-' || src_[at + 2] == '+') ? src_[at + 2] : 0;
            std::string text = src_.substr(pos_, at - pos_);
            if (sign == '-') {
                text = rstrip_text(text);
            } else if (sign != '+' && kind != '{') {
                // Drops the blanks between the start of the line and a block tag or comment, so
                // that indented tags leave no spaces in the output. A variable tag is excluded,
                // because its indentation belongs to the text.
                size_t l_pos = text.rfind('\n');
                l_pos = l_pos == std::string::npos ? 0 : l_pos + 1;
                // Without a line break in text, its start counts as the start of a line when
                // line_starting says so; the single space between a variable tag and a block tag
                // on the same line therefore stays.
                if (l_pos > 0 || line_starting) {
                    bool blank = l_pos < text.size();
                    for (size_t k = l_pos; k < text.size(); k++)
                        blank = blank && is_space(uint8_t(text[k]));
                    if (blank)
                        text.resize(l_pos);
                }
            }
            // Emitted before pos_ moves on, since pos_ is still the place where this text begins.
            emit_data(text, pos_);
            size_t begin = at;
            pos_ = at + 2 + (sign ? 1 : 0);
            if (kind == '#') {
                // begin goes along for the message: a comment without an end is reported where it
                // opens.
                line_starting = comment(begin);
            } else {
                tokens_.push_back(make(kind == '{' ? T_VAR_BEGIN : T_BLOCK_BEGIN, "", begin));
                line_starting = tag(kind == '{');
            }
        }
        // The parser relies on this last token: next() does not move past it and peek() stops at
        // it.
        tokens_.push_back(make(T_EOF, "", src_.size()));
        // Moves the tokens out, so run can be called once for a lexer.
        return std::move(tokens_);
    }

private:
    std::string src_;
    size_t pos_ = 0;
    std::vector<token> tokens_;

    void where(size_t at, int &line, int &col) const {
        line = 1;
        col = 1;
        // Counted from the start of the source at each call. Continuation bytes, 10xxxxxx, do not
        // move the column, so é counts as one.
        for (size_t k = 0; k < at && k < src_.size(); k++) {
            if (src_[k] == '\n') {
                line++;
                col = 1;
            } else if ((uint8_t(src_[k]) & 0xc0) != 0x80) {
                col++;
            }
        }
    }

    [[noreturn]] void error(size_t at, std::string msg) const {
        int line, col;
        where(at, line, col);
        throw syntax_error{line, col, std::move(msg)};
    }

    token make(tok_t type, std::string text, size_t at) const {
        token t;
        t.type = type;
        t.text = std::move(text);
        where(at, t.line, t.col);
        return t;
    }

    void emit_data(const std::string &text, size_t at) {
        // Empty text makes no token, so two tags in a row follow each other directly.
        if (!text.empty())
            tokens_.push_back(make(T_DATA, text, at));
    }

    // compare cuts its range at the end of src_, so a mark longer than the rest is unequal and
    // needs no check of the length.
    bool starts(const char *s) const { return src_.compare(pos_, std::strlen(s), s) == 0; }

    // Skips white space after a trimming end mark; true when what was
    // consumed ends a line.
    bool skip_space_after() {
        // Overwritten for each character skipped, so it tells about the last one: true for a blank
        // and then \n, false for \n and then a blank.
        bool nl = false;
        while (pos_ < src_.size()) {
            size_t k = pos_;
            uint32_t c = utf8_next(src_, k);
            if (!is_space(c))
                break;
            nl = c == '\n';
            pos_ = k;
        }
        return nl;
    }

    bool comment(size_t begin) {
        while (true) {
            size_t at = src_.find("#}", pos_);
            if (at == std::string::npos)
                error(begin, "missing end of comment tag");
            // The sign of the end mark. The test at > pos_ keeps a minus that belongs to the
            // opening mark from being read a second time when the comment is empty.
            char before = at > pos_ ? src_[at - 1] : 0;
            pos_ = at + 2;
            if (before == '-')
                return skip_space_after() || src_[at + 1] == '\n';
            if (before == '+')
                return false;
            // A single line break after the end mark goes with it, so that a comment on a line of
            // its own leaves no empty line behind.
            if (pos_ < src_.size() && src_[pos_] == '\n') {
                pos_++;
                return true;
            }
            return false;
        }
    }

    // Tokens of one tag up to its end mark; true when the end consumed a line break.
    bool tag(bool variable) {
        // The closing brackets still awaited, innermost last. As long as there is one, no end mark
        // is looked for, so two closing braces that end nested dictionaries are not taken for the
        // end of the tag.
        std::vector<char> balance;
        while (true) {
            while (pos_ < src_.size() && ascii_space(src_[pos_]))
                pos_++;
            if (pos_ >= src_.size())
                error(pos_, variable ? "unexpected end of template, expected '}}'"
                                     : "unexpected end of template, expected '%}'");
            if (balance.empty()) {
                // The form with a minus is tried here, ahead of the operators, where the minus
                // would be read as a subtraction.
                if (variable && (starts("-}}") || starts("}}"))) {
                    bool strip = src_[pos_] == '-';
                    tokens_.push_back(make(T_VAR_END, "", pos_));
                    pos_ += strip ? 3 : 2;
                    // The line break after a variable tag stays in the text, unlike the one after
                    // a block tag.
                    return strip ? skip_space_after() : false;
                }
                if (!variable && (starts("-%}") || starts("+%}") || starts("%}"))) {
                    char sign = src_[pos_] == '%' ? 0 : src_[pos_];
                    tokens_.push_back(make(T_BLOCK_END, "", pos_));
                    pos_ += sign ? 3 : 2;
                    if (sign == '-')
                        return skip_space_after();
                    if (sign == '+')
                        return false;
                    // One line break right after a block tag goes with it; the plus handled above
                    // keeps it.
                    if (pos_ < src_.size() && src_[pos_] == '\n') {
                        pos_++;
                        return true;
                    }
                    return false;
                }
            }
            size_t start = pos_;
            char c = src_[pos_];
            if (std::isdigit(uint8_t(c))) {
                number(start);
            } else if (std::isalpha(uint8_t(c)) || c == '_') {
                while (pos_ < src_.size() && (std::isalnum(uint8_t(src_[pos_])) || src_[pos_] == '_'))
                    pos_++;
                tokens_.push_back(make(T_NAME, src_.substr(start, pos_ - start), start));
            } else if (c == '\'' || c == '"') {
                string_literal(start);
            } else {
                // Tried in this order, so the operators of two characters stand ahead of their
                // first characters: with / before //, a // b would be read as two divisions.
                static const char *ops[] = {"//", "**", "==", "!=", ">=", "<=", "+", "-", "/", "*", "%",
                                            "~",  "[",  "]",  "(",  ")",  "{",  "}", "=", ">", "<", ".",
                                            ":",  "|",  ",",  ";"};
                const char *found = nullptr;
                for (const char *op : ops)
                    if (starts(op)) {
                        found = op;
                        break;
                    }
                if (!found) {
                    if (uint8_t(c) >= 0x80)
                        error(start, "unexpected character in a tag (names are ASCII)");
                    error(start, std::string("unexpected character '") + c + "'");
                }
                std::string op = found;
                if (op == "(" || op == "[" || op == "{") {
                    // Refused while the tokens are cut, ahead of the parser, which descends for
                    // each open bracket.
                    if (balance.size() >= size_t(depth_limit))
                        error(start, "brackets nested too deeply");
                    balance.push_back(op == "(" ? ')' : op == "[" ? ']' : '}');
                } else if (op == ")" || op == "]" || op == "}") {
                    // A bracket has to match the innermost open one, so (] is reported at the
                    // wrong bracket itself and not at some later token.
                    if (balance.empty() || balance.back() != op[0])
                        error(start, "unexpected '" + op + "'");
                    balance.pop_back();
                }
                pos_ += op.size();
                tokens_.push_back(make(T_OP, op, start));
            }
        }
    }

    void number(size_t start) {
        // Underscores are taken along as in Python's 1_000 and dropped before the conversion
        // below.
        auto digits = [&] {
            while (pos_ < src_.size() && (std::isdigit(uint8_t(src_[pos_])) || src_[pos_] == '_'))
                pos_++;
        };
        if (src_[pos_] == '0' && pos_ + 1 < src_.size() && std::strchr("xXoObB", src_[pos_ + 1]))
            error(start, "integer literals in other bases are not supported");
        digits();
        bool is_float = false;
        // The point belongs to the number when a digit follows it; otherwise it is left to be an
        // operator.
        if (pos_ + 1 < src_.size() && src_[pos_] == '.' && std::isdigit(uint8_t(src_[pos_ + 1]))) {
            is_float = true;
            pos_++;
            digits();
        }
        // The exponent is read when digits follow the e, with or without a sign. Else pos_ stays
        // where it is and the e begins the next token, a name.
        if (pos_ < src_.size() && (src_[pos_] == 'e' || src_[pos_] == 'E')) {
            size_t k = pos_ + 1;
            if (k < src_.size() && (src_[k] == '+' || src_[k] == '-'))
                k++;
            if (k < src_.size() && std::isdigit(uint8_t(src_[k]))) {
                is_float = true;
                pos_ = k;
                digits();
            }
        }
        std::string text;
        for (size_t k = start; k < pos_; k++)
            if (src_[k] != '_')
                text += src_[k];
        token t = make(is_float ? T_FLOAT : T_INT, text, start);
        if (is_float) {
            auto r = std::from_chars(text.data(), text.data() + text.size(), t.f);
            if (r.ec != std::errc() && r.ec != std::errc::result_out_of_range)
                error(start, "bad number '" + text + "'");
            // from_chars leaves t.f untouched when the number is out of range; strtod gives the
            // nearest thing there is, infinity for 1e999 and a value at or next to zero for
            // 1e-999.
            if (r.ec == std::errc::result_out_of_range)
                t.f = std::strtod(text.c_str(), nullptr);
        } else {
            // Python's rule: 007 is refused, while 0 and 00 are accepted.
            if (text.size() > 1 && text[0] == '0' && text.find_first_not_of('0') != std::string::npos)
                error(start, "leading zeros in an integer are not allowed");
            auto r = std::from_chars(text.data(), text.data() + text.size(), t.i);
            if (r.ec != std::errc())
                error(start, "integer '" + text + "' too large");
        }
        tokens_.push_back(t);
    }

    int hex_value(size_t at, int n) {
        // Reads n digits from at without moving pos_, which is left to the caller. Beyond the end
        // c is 0, which is no digit, so a cut-off escape fails instead of reading past src_.
        int v = 0;
        for (int k = 0; k < n; k++) {
            char c = at + k < src_.size() ? src_[at + k] : 0;
            int d = std::isdigit(uint8_t(c)) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                                      : (c >= 'A' && c <= 'F')   ? c - 'A' + 10
                                                                                 : -1;
            if (d < 0)
                error(at, "truncated \\x, \\u or \\U escape in a string");
            v = v * 16 + d;
        }
        return v;
    }

    // A quoted string with Python's escapes.
    void string_literal(size_t start) {
        // Starts at the opening quote and remembers which kind it was; the other kind is plain
        // text inside the string.
        char q = src_[pos_++];
        std::string value;
        while (true) {
            if (pos_ >= src_.size())
                error(start, "unterminated string");
            char c = src_[pos_];
            if (c == q) {
                pos_++;
                break;
            }
            if (c != '\\') {
                // Copied byte by byte. A character of several bytes passes unchanged, since none
                // of its bytes equals a quote or a backslash.
                value += c;
                pos_++;
                continue;
            }
            if (pos_ + 1 >= src_.size())
                error(start, "unterminated string");
            char e = src_[pos_ + 1];
            pos_ += 2;
            switch (e) {
            // A backslash at the end of a line joins it with the next one.
            case '\n': break;
            case '\\': value += '\\'; break;
            case '\'': value += '\''; break;
            case '"': value += '"'; break;
            case 'a': value += '\a'; break;
            case 'b': value += '\b'; break;
            case 'f': value += '\f'; break;
            case 'n': value += '\n'; break;
            case 'r': value += '\r'; break;
            case 't': value += '\t'; break;
            case 'v': value += '\v'; break;
            case 'x': utf8_put(value, uint32_t(hex_value(pos_, 2))); pos_ += 2; break;
            case 'u': utf8_put(value, uint32_t(hex_value(pos_, 4))); pos_ += 4; break;
            case 'U': {
                // Read as two halves because eight hex digits could overflow the int in hex_value:
                // 0001 and F600 join to 0x1F600.
                uint32_t hi = uint32_t(hex_value(pos_, 4)), lo = uint32_t(hex_value(pos_ + 4, 4));
                uint32_t cp = hi << 16 | lo;
                if (cp > 0x10ffff)
                    error(start, "illegal Unicode character in a string");
                utf8_put(value, cp);
                pos_ += 8;
                break;
            }
            case 'N': error(pos_ - 2, "named Unicode escapes are not supported");
            default:
                if (e >= '0' && e <= '7') {
                    uint32_t v = uint32_t(e - '0');
                    // At most three octal digits in all, the first already in v: \101 goes 1, then
                    // 1 * 8 + 0 = 8, then 8 * 8 + 1 = 65, the letter A.
                    for (int k = 0; k < 2 && pos_ < src_.size() && src_[pos_] >= '0' && src_[pos_] <= '7'; k++)
                        v = v * 8 + uint32_t(src_[pos_++] - '0');
                    utf8_put(value, v);
                } else {
                    // pos_ had moved past both characters; stepping back by one lets the next
                    // round copy e as plain text, so '\d' gives a backslash and a d.
                    value += '\\';
                    pos_--; // an unknown escape keeps its backslash
                }
            }
        }
        tokens_.push_back(make(T_STRING, value, start));
    }
};

} // namespace

// ============================================================ syntax tree

enum node_kind {
    // statements
    N_BODY, N_TEXT, N_OUTPUT, N_FOR, N_IF, N_SET, N_SET_NS, N_SET_BLOCK, N_BREAK, N_CONTINUE,
    // expressions
    N_LITERAL, N_NAME, N_LIST, N_DICT, N_ATTR, N_ITEM, N_SLICE, N_CALL, N_FILTER, N_TEST, N_NOT, N_NEG,
    N_POS, N_BINOP, N_CONCAT, N_COMPARE, N_AND, N_OR, N_COND
};

// One type for all kinds of node; kind decides which fields mean something and what the places in
// kids stand for. For N_FOR they are the value walked, the condition, the body and the else part,
// and a null kid marks a part left out. The parser builds this layout and the renderer's exec and
// eval read it by index, so a change to one needs the other.
struct chat_template_node {
    node_kind kind;
    int line = 0, col = 0;
    std::string name;                       // variable, attribute, filter, test, operator
    std::string attr;                       // the attribute a namespace assignment sets
    chat_value value;                       // a literal; the text of N_TEXT is in name
    std::vector<std::string> targets;       // names a for loop or set assigns
    std::vector<std::string> ops;           // a comparison chain's operators
    // Runs in step with kids for calls, filters and tests. Entry 0 is an empty filler for the
    // callee or subject in kids[0], so that kwnames[k] belongs to kids[k].
    std::vector<std::string> kwnames;       // call arguments: "" for positional
    std::vector<std::unique_ptr<chat_template_node>> kids;
    bool negated = false;                   // "is not"
    bool unpack = false;                    // targets are a tuple
};

using node_ptr = std::unique_ptr<chat_template_node>;

namespace {

// ------------------------------------------------------------ parser

class parser {
public:
    // Takes the tokens over whole. t_ does not change after that, so a reference from cur() stays
    // good while next() moves on, and the methods below rely on it.
    explicit parser(std::vector<token> tokens) : t_(std::move(tokens)) {}

    node_ptr parse_template() {
        // With no end tags to look for, statements runs to the end of the tokens. A stray endif is
        // refused in statement() as an unknown tag.
        node_ptr body = statements({});
        if (cur().type != T_EOF)
            error(cur(), "unexpected '" + cur().text + "'");
        return body;
    }

private:
    std::vector<token> t_;
    size_t p_ = 0;
    int depth_ = 0;

    // Counts the nesting while it lives. statements, expression, parse_not and unary each make one
    // on entry, and leaving them takes the count back, so that recursion through these is refused
    // at depth_limit.
    struct depth_guard {
        parser &p;
        depth_guard(parser &pp, const token &at) : p(pp) {
            if (++p.depth_ > depth_limit)
                p.error(at, "template nested too deeply");
        }
        ~depth_guard() { p.depth_--; }
    };

    const token &cur() const { return t_[p_]; }
    // Stops at the last token, so looking ahead near the end stays within the vector.
    const token &peek(size_t k = 1) const { return t_[std::min(p_ + k, t_.size() - 1)]; }
    void next() {
        if (t_[p_].type != T_EOF)
            p_++;
    }

    [[noreturn]] void error(const token &at, std::string msg) const {
        throw syntax_error{at.line, at.col, std::move(msg)};
    }

    static std::string describe(const token &t) {
        // Spells a token the way the template writes it, for the part of a message that says what
        // was found.
        switch (t.type) {
        case T_DATA: return "template text";
        case T_VAR_BEGIN: return "'{{'";
        case T_VAR_END: return "'}}'";
        case T_BLOCK_BEGIN: return "'{%'";
        case T_BLOCK_END: return "'%}'";
        case T_EOF: return "the end of the template";
        case T_STRING: return "a string";
        case T_INT:
        case T_FLOAT: return "a number";
        default: return "'" + t.text + "'";
        }
    }

    // Looks at type and text together: a string whose value is "(" is not taken for a bracket.
    bool is_op(const char *op) const { return cur().type == T_OP && cur().text == op; }
    bool is_name(const char *n) const { return cur().type == T_NAME && cur().text == n; }
    // Consumes the operator when it is there and says whether it was, which is how the methods
    // below try an optional part without a separate look ahead.
    bool skip_op(const char *op) {
        if (!is_op(op))
            return false;
        next();
        return true;
    }
    bool skip_name(const char *n) {
        if (!is_name(n))
            return false;
        next();
        return true;
    }
    void expect_op(const char *op) {
        if (!skip_op(op))
            error(cur(), std::string("expected '") + op + "', got " + describe(cur()));
    }
    void expect(tok_t type, const char *what) {
        if (cur().type != type)
            error(cur(), std::string("expected ") + what + ", got " + describe(cur()));
        next();
    }
    std::string expect_name() {
        if (cur().type != T_NAME)
            error(cur(), "expected a name, got " + describe(cur()));
        // Any word passes here, since the lexer gives keywords and names the same type; a caller
        // that must not take a keyword has to look first.
        std::string n = cur().text;
        next();
        return n;
    }

    node_ptr make(node_kind k, const token &at) {
        auto n = std::make_unique<chat_template_node>();
        n->kind = k;
        n->line = at.line;
        n->col = at.col;
        return n;
    }

    // Statements up to a block tag whose name is one of ends (left at that name).
    node_ptr statements(std::vector<std::string> ends) {
        depth_guard g(*this, cur());
        node_ptr body = make(N_BODY, cur());
        while (cur().type != T_EOF) {
            const token &t = cur();
            if (t.type == T_DATA) {
                node_ptr n = make(N_TEXT, t);
                n->name = t.text;
                body->kids.push_back(std::move(n));
                next();
            } else if (t.type == T_VAR_BEGIN) {
                next();
                node_ptr n = make(N_OUTPUT, t);
                n->kids.push_back(tuple(true));
                expect(T_VAR_END, "'}}'");
                body->kids.push_back(std::move(n));
            } else if (t.type == T_BLOCK_BEGIN) {
                next();
                // The opening mark is consumed before the name is compared, and the parser is left
                // at the name, so the caller can tell an else from an endfor.
                if (cur().type == T_NAME &&
                    std::find(ends.begin(), ends.end(), cur().text) != ends.end())
                    return body;
                body->kids.push_back(statement());
                // Statements with a body stop behind their closing name, so the end mark is
                // expected at this one place for simple and block tags alike.
                expect(T_BLOCK_END, "'%}'");
            } else {
                error(t, "unexpected " + describe(t));
            }
        }
        // parse_template passes no ends; for the other callers the end of the template means a
        // block was left open.
        if (!ends.empty()) {
            std::string want;
            for (const auto &e : ends)
                want += (want.empty() ? "'" : " or '") + e + "'";
            error(cur(), "unexpected end of template, expected " + want);
        }
        return body;
    }

    // The body after a tag's header, up to one of ends.
    node_ptr block(std::vector<std::string> ends) {
        // Finishes the opening tag first. On return cur() is at the name that closed the body, and
        // the caller has to consume it.
        expect(T_BLOCK_END, "'%}'");
        return statements(std::move(ends));
    }

    node_ptr statement() {
        const token &t = cur();
        if (t.type != T_NAME)
            error(t, "expected a tag name, got " + describe(t));
        std::string tag = t.text;
        if (tag == "for")
            return parse_for();
        if (tag == "if")
            return parse_if();
        if (tag == "set")
            return parse_set();
        if (tag == "break" || tag == "continue") {
            node_ptr n = make(tag == "break" ? N_BREAK : N_CONTINUE, t);
            next();
            return n;
        }
        if (tag == "generation") {
            // the assistant-span marker of transformers' templates renders its body
            next();
            node_ptr body = block({"endgeneration"});
            next();
            return body;
        }
        // Tags that jinja knows but this subset leaves out get a message of their own, so that the
        // user can tell them from a misspelt one.
        static const char *known[] = {"macro", "call", "filter", "with", "block", "extends", "include",
                                      "import", "from", "raw", "autoescape", "do", "print"};
        for (const char *k : known)
            if (tag == k)
                error(t, "the tag '" + tag + "' is not supported in chat templates");
        error(t, "unknown tag '" + tag + "'");
    }

    void targets(chat_template_node &n) {
        n.targets.push_back(expect_name());
        while (skip_op(",")) {
            // The comma alone makes it an unpacking, even without a second name: "set x, = [1]"
            // gives x the value 1, not the list.
            n.unpack = true;
            if (cur().type != T_NAME)
                break;
            n.targets.push_back(expect_name());
        }
    }

    node_ptr parse_for() {
        node_ptr n = make(N_FOR, cur());
        next();
        bool paren = skip_op("(");
        targets(*n);
        if (paren)
            expect_op(")");
        if (!skip_name("in"))
            error(cur(), "expected 'in', got " + describe(cur()));
        // false keeps the inline if out of the expression, so that in "for x in xs if x" the if is
        // left over as the loop's own condition.
        n->kids.push_back(tuple(false));
        // A null holds the place of a missing condition, so the body stays at kids[2] and the else
        // part at kids[3].
        n->kids.push_back(skip_name("if") ? expression(true) : nullptr);
        if (is_name("recursive"))
            error(cur(), "recursive loops are not supported in chat templates");
        n->kids.push_back(block({"endfor", "else"}));
        if (cur().text == "else") {
            next();
            n->kids.push_back(block({"endfor"}));
        } else {
            n->kids.push_back(nullptr);
        }
        next(); // endfor
        return n;
    }

    node_ptr parse_if() {
        node_ptr n = make(N_IF, cur());
        next();
        n->kids.push_back(tuple(false));
        n->kids.push_back(block({"elif", "else", "endif"}));
        if (cur().text == "elif") {
            // An elif becomes a whole N_IF in the place of the else part, so the renderer has no
            // case for it. The inner call starts at the word elif and steps over it as it would
            // over if.
            n->kids.push_back(parse_if());
            return n; // the nested if consumed endif
        }
        if (cur().text == "else") {
            next();
            n->kids.push_back(block({"endif"}));
        } else {
            // A null in place of the else part, since the renderer reads kids[2] without asking
            // for the size.
            n->kids.push_back(nullptr);
        }
        next(); // endif
        return n;
    }

    node_ptr parse_set() {
        const token &at = cur();
        next();
        // One token of look-ahead tells an attribute of a namespace from a plain name: a dot
        // follows the name.
        if (cur().type == T_NAME && peek().type == T_OP && peek().text == ".") {
            node_ptr n = make(N_SET_NS, at);
            n->name = expect_name();
            next();
            n->attr = expect_name();
            expect_op("=");
            n->kids.push_back(tuple(true));
            return n;
        }
        node_ptr n = make(N_SET, at);
        targets(*n);
        if (skip_op("=")) {
            n->kids.push_back(tuple(true));
            return n;
        }
        // A block assignment yields a single string, which leaves nothing to take apart, so
        // several names need a value after an equals sign.
        if (n->unpack)
            error(cur(), "expected '='");
        if (is_op("|"))
            error(cur(), "filters on block assignments are not supported in chat templates");
        // The node was made for a plain assignment; without an equals sign its value is the
        // rendered text of the block up to endset.
        n->kind = N_SET_BLOCK;
        n->kids.push_back(block({"endset"}));
        next();
        return n;
    }

    // expression [, expression ...]: a tuple when there is a comma
    node_ptr tuple(bool condexpr) {
        const token &at = cur();
        node_ptr first = expression(condexpr);
        // Without a comma the expression itself is returned, so (x) is just x while (x,) is a list
        // of one.
        if (!is_op(","))
            return first;
        // There is no tuple among the kinds of value, so a list stands in for it.
        node_ptr list = make(N_LIST, at);
        list->kids.push_back(std::move(first));
        while (skip_op(",")) {
            // After a trailing comma the tag or the parenthesis may end; without this check
            // another expression would be demanded.
            if (cur().type == T_VAR_END || cur().type == T_BLOCK_END || is_op(")"))
                break;
            list->kids.push_back(expression(condexpr));
        }
        return list;
    }

    // The levels of precedence call each other from loosest to tightest: inline if, or, and, not,
    // comparisons, + and -, ~, then * / // %, then **, and last the signs, which take a primary
    // with its postfixes and filters. With condexpr false the first level is skipped.
    node_ptr expression(bool condexpr) {
        depth_guard g(*this, cur());
        return condexpr ? cond() : parse_or();
    }

    node_ptr cond() {
        node_ptr e = parse_or();
        while (is_name("if")) {
            // The value was read before its condition, so the kids are put in the order test,
            // value, else. The else part calls cond again, which makes "a if p else b if q else c"
            // group to the right; a missing else stays null.
            node_ptr n = make(N_COND, cur());
            next();
            node_ptr test = parse_or();
            node_ptr otherwise = skip_name("else") ? cond() : nullptr;
            n->kids.push_back(std::move(test));
            n->kids.push_back(std::move(e));
            n->kids.push_back(std::move(otherwise));
            e = std::move(n);
        }
        return e;
    }

    node_ptr parse_or() {
        // Operands come from parse_and, which makes "and" bind tighter than "or"; the loop groups
        // a or b or c from the left. parse_and is built the same way on parse_not.
        node_ptr e = parse_and();
        while (is_name("or")) {
            node_ptr n = make(N_OR, cur());
            next();
            n->kids.push_back(std::move(e));
            n->kids.push_back(parse_and());
            e = std::move(n);
        }
        return e;
    }

    node_ptr parse_and() {
        node_ptr e = parse_not();
        while (is_name("and")) {
            node_ptr n = make(N_AND, cur());
            next();
            n->kids.push_back(std::move(e));
            n->kids.push_back(parse_not());
            e = std::move(n);
        }
        return e;
    }

    node_ptr parse_not() {
        if (is_name("not")) {
            // "not not not x" calls this method once for each word without passing through
            // expression, so it needs a guard of its own.
            depth_guard g(*this, cur());
            node_ptr n = make(N_NOT, cur());
            next();
            n->kids.push_back(parse_not());
            return n;
        }
        return compare();
    }

    node_ptr compare() {
        const token &at = cur();
        node_ptr first = math1();
        // Stays null until an operator is met, so an expression without one is returned as it is.
        // One node holds a whole chain: 1 < x < 5 has three kids and two ops, which lets the
        // renderer evaluate x once.
        node_ptr n;
        while (true) {
            std::string op;
            if (cur().type == T_OP && (cur().text == "==" || cur().text == "!=" || cur().text == "<" ||
                                       cur().text == "<=" || cur().text == ">" || cur().text == ">=")) {
                op = cur().text;
                next();
            } else if (is_name("in")) {
                op = "in";
                next();
            } else if (is_name("not") && peek().type == T_NAME && peek().text == "in") {
                // Made of two tokens, hence the two steps; peek has made sure that the second is
                // "in".
                op = "not in";
                next();
                next();
            } else {
                break;
            }
            if (!n) {
                n = make(N_COMPARE, at);
                n->kids.push_back(std::move(first));
            }
            n->ops.push_back(op);
            n->kids.push_back(math1());
        }
        return n ? std::move(n) : std::move(first);
    }

    node_ptr binop(node_ptr left, const token &at, const std::string &op, node_ptr right) {
        // ~ has a kind of its own because it joins printed forms, while the other operators go to
        // arith by name.
        node_ptr n = make(op == "~" ? N_CONCAT : N_BINOP, at);
        n->name = op;
        n->kids.push_back(std::move(left));
        n->kids.push_back(std::move(right));
        return n;
    }

    node_ptr math1() {
        // Operands come from concat, so ~ binds tighter than a plus: 1 ~ 2 + 3 is read as (1 ~ 2)
        // + 3.
        node_ptr e = concat();
        while (is_op("+") || is_op("-")) {
            token at = cur();
            next();
            e = binop(std::move(e), at, at.text, concat());
        }
        return e;
    }

    node_ptr concat() {
        node_ptr e = math2();
        while (is_op("~")) {
            token at = cur();
            next();
            e = binop(std::move(e), at, "~", math2());
        }
        return e;
    }

    node_ptr math2() {
        node_ptr e = power();
        while (is_op("*") || is_op("/") || is_op("//") || is_op("%")) {
            token at = cur();
            next();
            e = binop(std::move(e), at, at.text, power());
        }
        return e;
    }

    node_ptr power() {
        node_ptr e = unary(true);
        // The loop groups from the left, so 2 ** 3 ** 2 is computed as (2 ** 3) ** 2 = 64.
        while (is_op("**")) {
            token at = cur();
            next();
            e = binop(std::move(e), at, "**", unary(true));
        }
        return e;
    }

    node_ptr unary(bool with_filter) {
        depth_guard g(*this, cur());
        node_ptr e;
        if (is_op("-") || is_op("+")) {
            e = make(is_op("-") ? N_NEG : N_POS, cur());
            next();
            // The operand of a sign is read without its filters, which then apply to the signed
            // value: -5|abs is (-5)|abs and gives 5.
            e->kids.push_back(unary(false));
        } else {
            e = primary();
        }
        e = postfix(std::move(e));
        if (with_filter)
            e = filters(std::move(e));
        return e;
    }

    node_ptr primary() {
        const token &t = cur();
        node_ptr n;
        switch (t.type) {
        case T_NAME:
            // Begun as a literal and turned into N_NAME when the word is none of the constants.
            // Both spellings, true and True, are taken, so a variable cannot have one of these
            // names.
            n = make(N_LITERAL, t);
            if (t.text == "true" || t.text == "True")
                n->value = chat_value::boolean(true);
            else if (t.text == "false" || t.text == "False")
                n->value = chat_value::boolean(false);
            else if (t.text == "none" || t.text == "None")
                n->value = chat_value::none();
            else {
                n->kind = N_NAME;
                n->name = t.text;
            }
            next();
            return n;
        case T_STRING: {
            n = make(N_LITERAL, t);
            std::string s;
            // Strings that stand side by side are joined, as in Python: 'a' 'b' is 'ab'.
            while (cur().type == T_STRING) {
                s += cur().text;
                next();
            }
            n->value = chat_value::string(s);
            return n;
        }
        case T_INT:
            n = make(N_LITERAL, t);
            n->value = chat_value::integer(t.i);
            next();
            return n;
        case T_FLOAT:
            n = make(N_LITERAL, t);
            n->value = chat_value::number(t.f);
            next();
            return n;
        default: break;
        }
        if (skip_op("(")) {
            // Empty parentheses are Python's empty tuple, here a list without items.
            if (skip_op(")"))
                return make(N_LIST, t);
            node_ptr e = tuple(true);
            expect_op(")");
            return e;
        }
        if (skip_op("[")) {
            n = make(N_LIST, t);
            // A comma before the closing bracket is allowed: the loop then sees the bracket and
            // ends. The dictionary below works the same way.
            while (!is_op("]")) {
                n->kids.push_back(expression(true));
                if (!skip_op(","))
                    break;
            }
            expect_op("]");
            return n;
        }
        if (skip_op("{")) {
            n = make(N_DICT, t);
            while (!is_op("}")) {
                // Keys and values alternate in kids, so entry k has its key at 2k and its value at
                // 2k + 1.
                n->kids.push_back(expression(true));
                expect_op(":");
                n->kids.push_back(expression(true));
                if (!skip_op(","))
                    break;
            }
            expect_op("}");
            return n;
        }
        error(t, "unexpected " + describe(t));
    }

    void call_args(chat_template_node &n) {
        // after "("
        while (!is_op(")")) {
            if (is_op("*") || is_op("**"))
                error(cur(), "argument unpacking is not supported in chat templates");
            // A name followed by a single = is an argument by name. In f(x == 1) the token after x
            // is ==, a different operator, so x == 1 is read as an expression.
            if (cur().type == T_NAME && peek().type == T_OP && peek().text == "=") {
                n.kwnames.push_back(cur().text);
                next();
                next();
            } else {
                // The last entry tells whether a named argument came before. The callers have put
                // an empty filler at entry 0, so the first argument passes.
                if (!n.kwnames.empty() && !n.kwnames.back().empty())
                    error(cur(), "a positional argument follows keyword arguments");
                n.kwnames.push_back("");
            }
            n.kids.push_back(expression(true));
            if (!skip_op(","))
                break;
        }
        expect_op(")");
    }

    node_ptr postfix(node_ptr e) {
        // Takes the postfixes from left to right, what has been read so far becoming the first kid
        // of the next node: a.b[0](x) is a call of an item of an attribute.
        while (true) {
            const token &t = cur();
            if (skip_op(".")) {
                node_ptr n;
                // x.0 means x[0], so the number is wrapped as a literal and the node becomes an
                // item access.
                if (cur().type == T_INT) {
                    n = make(N_ITEM, t);
                    node_ptr idx = make(N_LITERAL, cur());
                    idx->value = chat_value::integer(cur().i);
                    next();
                    n->kids.push_back(std::move(e));
                    n->kids.push_back(std::move(idx));
                } else {
                    n = make(N_ATTR, t);
                    n->name = expect_name();
                    n->kids.push_back(std::move(e));
                }
                e = std::move(n);
            } else if (skip_op("[")) {
                node_ptr parts[3];
                bool is_slice = false;
                // Up to three parts with colons between them; a part that is left out stays null.
                // x[:2] has no first part, but its colon sets is_slice; x[1] leaves after the
                // first part with is_slice still false.
                for (int k = 0; k < 3; k++) {
                    if (!is_op(":") && !is_op("]"))
                        parts[k] = expression(true);
                    if (k < 2 && skip_op(":"))
                        is_slice = true;
                    else
                        break;
                }
                expect_op("]");
                node_ptr n = make(is_slice ? N_SLICE : N_ITEM, t);
                n->kids.push_back(std::move(e));
                if (!is_slice) {
                    if (!parts[0])
                        error(t, "expected a subscript");
                    n->kids.push_back(std::move(parts[0]));
                } else {
                    // Null parts are pushed as well, so start, stop and step are found at kids[1]
                    // to kids[3].
                    for (auto &part : parts)
                        n->kids.push_back(std::move(part));
                }
                e = std::move(n);
            } else if (skip_op("(")) {
                node_ptr n = make(N_CALL, t);
                n->kids.push_back(std::move(e));
                n->kwnames.push_back("");
                call_args(*n);
                e = std::move(n);
            } else {
                return e;
            }
        }
    }

    node_ptr filters(node_ptr e) {
        while (true) {
            const token &t = cur();
            if (skip_op("|")) {
                // Parentheses are optional: x|trim and x|trim() make the same node.
                node_ptr n = make(N_FILTER, cur());
                n->name = expect_name();
                n->kids.push_back(std::move(e));
                n->kwnames.push_back("");
                if (skip_op("("))
                    call_args(*n);
                e = std::move(n);
            } else if (is_name("is")) {
                next();
                node_ptr n = make(N_TEST, t);
                n->negated = skip_name("not");
                n->name = expect_name();
                n->kids.push_back(std::move(e));
                n->kwnames.push_back("");
                if (skip_op("(")) {
                    call_args(*n);
                } else if ((cur().type == T_NAME || cur().type == T_STRING || cur().type == T_INT ||
                            cur().type == T_FLOAT || is_op("(") || is_op("[") || is_op("{")) &&
                           !is_name("else") && !is_name("or") && !is_name("and")) {
                    if (is_name("is"))
                        error(cur(), "tests cannot be chained with 'is'");
                    // A test may take one argument without parentheses, as in "x is divisibleby
                    // 3". It is a primary with its postfixes, so an operator after it belongs to
                    // the expression around the test. The words else, or and and are excluded
                    // above for the same reason: "x is defined and y".
                    n->kids.push_back(postfix(primary()));
                    n->kwnames.push_back("");
                }
                e = std::move(n);
            } else if (skip_op("(")) {
                node_ptr n = make(N_CALL, t);
                n->kids.push_back(std::move(e));
                n->kwnames.push_back("");
                call_args(*n);
                e = std::move(n);
            } else {
                return e;
            }
        }
    }
};

// ------------------------------------------------------------ evaluation

enum flow { F_NORMAL, F_BREAK, F_CONTINUE };

// Arguments of a call, filter or test: positional and by name.
struct args_t {
    std::vector<chat_value> pos;
    std::vector<std::pair<std::string, chat_value>> named;
    // The name used in the call. Besides the messages, it tells built-ins that share one function
    // which of them is meant: strip, lstrip and rstrip differ in nothing else.
    std::string fn;

    // The argument at position i or of that name, or nullptr.
    const chat_value *get(size_t i, const char *name) const {
        for (const auto &kv : named)
            if (kv.first == name)
                return &kv.second;
        return i < pos.size() ? &pos[i] : nullptr;
    }
    void at_most(size_t n) const {
        if (pos.size() > n)
            fail(fn + "() takes at most " + std::to_string(n) + " positional arguments (" +
                 std::to_string(pos.size()) + " given)");
    }
    // Turns the nullptr of get into an error, so the reference it returns can be used without a
    // check.
    const chat_value &need(size_t i, const char *name) const {
        const chat_value *v = get(i, name);
        if (!v)
            fail(fn + "() missing required argument '" + name + "'");
        return *v;
    }
};

std::string need_string(const chat_value &v, const std::string &fn) {
    // Tested ahead of the kind, because its stored reason names the missing variable, which says
    // more than a type name.
    if (v.kind == chat_value::UNDEFINED)
        undefined_error(v);
    if (v.kind != chat_value::STRING)
        fail(fn + "() argument must be str, not " + type_name(v));
    return v.s;
}

int64_t need_int(const chat_value &v, const std::string &fn) {
    // Takes a bool as 0 or 1 but refuses a float, even a whole one such as 2.0.
    if (!is_integral(v))
        fail(fn + "() argument must be an integer, not " + type_name(v));
    return as_int(v);
}

// ------------------------------------------------------------ built-ins

class renderer;

// ARG_ANY leaves the check to the built-in itself; it is also used where none is allowed beside a
// number. ARG_INT accepts booleans, as need_int does.
enum arg_kind { ARG_ANY, ARG_STR, ARG_INT };

// A parameter of a built-in: its name, the kind its value must be, and
// whether a call must give it.
struct param {
    const char *name;
    arg_kind kind = ARG_ANY;
    bool required = false;
};

// What a built-in takes: its parameters in order, by position or by name (by
// position only for Python's own methods), and with more any further
// arguments, which it passes on (the filter or test of map and select).
struct signature {
    std::vector<param> params;
    bool positional_only = false;
    bool more = false;
};

// A call's arguments matched to the parameters: b[i] is the value of
// parameter i, or nullptr where the call leaves it out.
struct bound {
    // A reference, and at points into the same arguments, so a bound is for use during the one
    // call in which they live.
    const args_t &a;
    std::vector<const chat_value *> at;
    // One entry exists for each parameter, given or not, so an index within the signature is valid
    // and yields nullptr for what was left out.
    const chat_value *operator[](size_t i) const { return at[i]; }
};

// The one check of every call of a method, filter or test.
bound bind(const signature &sig, const args_t &a) {
    // With more, extra positional arguments belong to the inner filter or test, so their number is
    // not limited here.
    if (!sig.more)
        a.at_most(sig.params.size());
    if (sig.positional_only && !a.named.empty())
        fail(a.fn + "() takes no keyword arguments");
    bound b{a, std::vector<const chat_value *>(sig.params.size(), nullptr)};
    // Positions are filled before names, so that a name whose place is taken already is caught as
    // a duplicate below: replace('a', 'b', old='c') gives old twice.
    for (size_t i = 0; i < sig.params.size() && i < a.pos.size(); i++)
        b.at[i] = &a.pos[i];
    for (const auto &kv : a.named) {
        size_t i = 0;
        while (i < sig.params.size() && kv.first != sig.params[i].name)
            i++;
        if (i == sig.params.size()) {
            // Not an error here: the name may be meant for the inner filter or test, whose own
            // bind checks it.
            if (sig.more)
                continue;
            fail(a.fn + "() got an unexpected keyword argument '" + kv.first + "'");
        }
        if (b.at[i])
            fail(a.fn + "() got multiple values for argument '" + kv.first + "'");
        b.at[i] = &kv.second;
    }
    // Runs once the places are filled, whichever way they were given. After it a function may read
    // b[i]->s of an ARG_STR parameter and as_int of an ARG_INT one without testing the kind again.
    for (size_t i = 0; i < sig.params.size(); i++) {
        const param &p = sig.params[i];
        if (!b.at[i]) {
            if (p.required)
                fail(a.fn + "() missing required argument '" + p.name + "'");
        } else if (p.kind == ARG_STR) {
            need_string(*b.at[i], a.fn);
        } else if (p.kind == ARG_INT) {
            need_int(*b.at[i], a.fn);
        }
    }
    return b;
}

// The code points [start, end) of a string that one of Python's str
// methods searches when given start and end (the bound arguments first and
// first + 1, each an integer or none), adjusted as Python adjusts them: a
// negative one counts from the end and stops at 0, end stops at the length;
// start may stay past the end, where nothing fits, not even an empty string.
struct str_range {
    int64_t start = 0, end = 0;

    str_range(const std::string &s, const bound &b, size_t first) {
        // Counted in characters, because that is what the template's positions mean; byte_offset
        // turns them into bytes later.
        const int64_t len = int64_t(code_points(s).size());
        end = len;
        const chat_value *given[2] = {b[first], b[first + 1]};
        int64_t *value[2] = {&start, &end};
        // Both bounds go through the same steps, value[k] pointing at the one being set. A bound
        // that is absent or none keeps its default, 0 or the length.
        for (int k = 0; k < 2; k++) {
            const chat_value *g = given[k];
            if (!g || g->kind == chat_value::NONE)
                continue;
            if (!is_integral(*g))
                fail("slice indices must be integers or None or have an __index__ method");
            *value[k] = as_int(*g);
        }
        // With a length of 5, an end of 9 becomes 5, -2 becomes 3 and -9 becomes 0. A start of -2
        // becomes 3 too, but a start of 9 stays, which makes end - start negative and tells the
        // callers that nothing fits.
        if (end > len)
            end = len;
        else if (end < 0)
            end = std::max<int64_t>(0, end + len);
        if (start < 0)
            start = std::max<int64_t>(0, start + len);
    }
};

// One row of a table; R is chat_value for methods and filters and bool for tests. fn is a plain
// function pointer, so the lambdas in the tables must not capture anything and get the renderer as
// an argument instead.
template <typename R> struct builtin {
    const char *name;
    signature sig;
    R (*fn)(renderer &r, const chat_value &v, const bound &b);
};

template <typename R>
const builtin<R> *find_builtin(const std::vector<builtin<R>> &table, const std::string &name) {
    // Compares the names one after another. The pointer returned stays good because the tables
    // passed in are static.
    for (const auto &b : table)
        if (name == b.name)
            return &b;
    return nullptr;
}

// Walks a node tree once. exec runs statements, appends to out_ and returns how the flow goes on;
// eval gives the value of an expression. Both count steps and find names through scopes_. Methods,
// filters and tests come from static tables, and some of their functions call back into the
// renderer, as map and select do for their inner filter or test. A render needs a new object,
// since the steps and scopes are not reset.
class renderer {
public:
    renderer(const chat_value &vars, std::string &out) : out_(out) {
        // The outermost scope stays for the whole render. It gets the caller's variables, and
        // assignments outside of loops land in it too.
        scopes_.emplace_back();
        if (vars.kind == chat_value::DICT)
            for (const auto &kv : *vars.dict)
                scopes_.back()[kv.first] = kv.second;
    }

    flow exec(const chat_template_node &n) {
        step();
        switch (n.kind) {
        case N_BODY:
            for (const auto &k : n.kids) {
                flow f = exec(*k);
                // A break or continue ends this body at once and travels up through the ifs around
                // it until exec_for takes it.
                if (f != F_NORMAL)
                    return f;
            }
            return F_NORMAL;
        case N_TEXT: write(n.name); return F_NORMAL;
        case N_OUTPUT: write(to_str(eval(*n.kids[0]))); return F_NORMAL;
        case N_IF:
            if (truthy(eval(*n.kids[0])))
                return exec(*n.kids[1]);
            // kids[2] is null, the else body, or the nested N_IF of an elif.
            if (n.kids[2])
                return exec(*n.kids[2]);
            return F_NORMAL;
        case N_FOR: return exec_for(n);
        case N_SET: assign(n, eval(*n.kids[0])); return F_NORMAL;
        case N_SET_BLOCK: {
            // Captures the body by swapping: out_ is empty while the body runs and collects its
            // text alone; the second swap puts the earlier output back and leaves the body's text
            // in saved. The handler swaps back as well, so out_ is whole again when the error
            // passes on.
            std::string saved;
            saved.swap(out_);
            flow f;
            try {
                f = exec(*n.kids[0]);
            } catch (...) {
                out_.swap(saved);
                throw;
            }
            out_.swap(saved);
            assign(n, chat_value::string(saved));
            return f;
        }
        case N_SET_NS: {
            // lookup returns a copy, but the copy shares the namespace's dictionary, so the entry
            // set on it below is seen wherever the namespace is held. This is how a loop hands a
            // value to the code after it.
            chat_value ns = lookup(n.name);
            if (ns.kind != chat_value::DICT || !ns.is_namespace)
                fail("cannot assign attribute on non-namespace object");
            if (!n.attr.empty() && n.attr[0] == '_')
                fail("chat templates cannot store underscore-prefixed attributes on a namespace");
            chat_value v = eval(*n.kids[0]);
            // values share their lists and dictionaries: a namespace that held
            // itself would be a cycle that is never freed (and prints forever)
            if (reaches(v, ns.dict.get(), 0))
                fail("a namespace cannot hold itself");
            ns.set(n.attr, std::move(v));
            return F_NORMAL;
        }
        case N_BREAK: return F_BREAK;
        case N_CONTINUE: return F_CONTINUE;
        default: fail("not a statement");
        }
    }

private:
    // The caller's string, not a copy; a set block swaps its content away for a while.
    std::string &out_;
    // Innermost last: the outer scope and one more for each running loop. An if or a set block
    // opens none, so what they assign stays visible after them.
    std::vector<std::map<std::string, chat_value>> scopes_;
    uint64_t steps_ = 0;

    // Called once for each exec and each eval, so the limit counts nodes visited. A filter that
    // walks a long list is a single step.
    void step() {
        if (++steps_ > step_limit)
            fail("the template takes more than " + std::to_string(step_limit) + " steps to render");
    }

    void write(const std::string &s) {
        // Checked before the text is added, so out_ does not grow past the limit. Inside a set
        // block it counts the text of the block alone.
        if (out_.size() + s.size() > output_limit)
            fail("the rendered text exceeds " + std::to_string(output_limit >> 20) + " MiB");
        out_ += s;
    }

    chat_value lookup(const std::string &name) const {
        // Goes from the innermost scope outwards, and the built-in globals come last, so a
        // variable named range hides the function.
        for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
            auto f = it->find(name);
            if (f != it->end())
                return f->second;
        }
        if (name == "raise_exception" || name == "namespace" || name == "range" || name == "dict" ||
            name == "strftime_now")
            return global_fn(name);
        // A missing name is no error yet. It prints as nothing and can be tested; an operation
        // that needs a value fails with this text.
        return chat_value::undefined("'" + name + "' is undefined");
    }

    void assign(const chat_template_node &n, const chat_value &v) {
        // Writes to the innermost scope, so what a loop body sets is gone after the round.
        // Templates use a namespace to carry a value further.
        auto &scope = scopes_.back();
        if (!n.unpack) {
            scope[n.targets[0]] = v;
            return;
        }
        // Takes apart whatever iterate accepts, such as the lists of two that items() gives. The
        // number of values has to match the number of names exactly.
        std::vector<chat_value> items = iterate(v);
        if (items.size() != n.targets.size())
            fail(items.size() < n.targets.size()
                     ? "not enough values to unpack (expected " + std::to_string(n.targets.size()) + ", got " +
                           std::to_string(items.size()) + ")"
                     : "too many values to unpack (expected " + std::to_string(n.targets.size()) + ")");
        for (size_t k = 0; k < items.size(); k++)
            scope[n.targets[k]] = items[k];
    }

    flow exec_for(const chat_template_node &n) {
        // The items are fixed here, before the first round and outside the loop's scope, so the
        // value may use an outer variable that has the same name as the loop's.
        std::vector<chat_value> items = iterate(eval(*n.kids[0]));
        if (n.kids[1]) {
            // the loop's own condition filters before loop.length is known
            std::vector<chat_value> kept;
            for (const auto &item : items) {
                // Each test runs in a scope that holds the item's names and is removed afterwards,
                // on an error too. loop is not set in it.
                scopes_.emplace_back();
                try {
                    assign(n, item);
                    if (truthy(eval(*n.kids[1])))
                        kept.push_back(item);
                } catch (...) {
                    scopes_.pop_back();
                    throw;
                }
                scopes_.pop_back();
            }
            items.swap(kept);
        }
        // The else part runs when there was nothing to walk, also when the condition dropped all
        // items. A loop that ran and was left by break does not come here.
        if (items.empty()) {
            if (n.kids[3])
                return exec(*n.kids[3]) == F_BREAK ? F_BREAK : F_NORMAL;
            return F_NORMAL;
        }
        int64_t count = int64_t(items.size());
        for (int64_t k = 0; k < count; k++) {
            // Made anew for each round, so a copy that the template keeps does not change later.
            // With three items the second round has index 2, index0 1, revindex 2 and revindex0 1.
            chat_value loop = chat_value::new_dict();
            loop.set("index", chat_value::integer(k + 1));
            loop.set("index0", chat_value::integer(k));
            loop.set("revindex", chat_value::integer(count - k));
            loop.set("revindex0", chat_value::integer(count - k - 1));
            loop.set("first", chat_value::boolean(k == 0));
            loop.set("last", chat_value::boolean(k == count - 1));
            loop.set("length", chat_value::integer(count));
            loop.set("depth", chat_value::integer(1));
            loop.set("depth0", chat_value::integer(0));
            // The neighbours are the items that passed the condition, since items was filtered
            // above. At the ends they are undefined, which a template can test.
            loop.set("previtem", k > 0 ? items[size_t(k - 1)] : chat_value::undefined("there is no previous item"));
            loop.set("nextitem", k + 1 < count ? items[size_t(k + 1)] : chat_value::undefined("there is no next item"));
            scopes_.emplace_back();
            flow f;
            try {
                // Set ahead of the targets, so a loop variable that is itself named loop replaces
                // it.
                scopes_.back()["loop"] = loop;
                assign(n, items[size_t(k)]);
                f = exec(*n.kids[2]);
            } catch (...) {
                scopes_.pop_back();
                throw;
            }
            scopes_.pop_back();
            // F_CONTINUE needs nothing more: the body has ended early and the next round follows.
            if (f == F_BREAK)
                break;
        }
        return F_NORMAL;
    }

    args_t eval_args(const chat_template_node &n, size_t from, const std::string &fn) {
        args_t a;
        a.fn = fn;
        // The callers pass from = 1, as kids[0] is the callee or subject. Arguments are evaluated
        // from left to right and sorted into positional and named ones by kwnames[k].
        for (size_t k = from; k < n.kids.size(); k++) {
            chat_value v = eval(*n.kids[k]);
            if (n.kwnames[k].empty())
                a.pos.push_back(std::move(v));
            else
                a.named.emplace_back(n.kwnames[k], std::move(v));
        }
        return a;
    }

    chat_value eval(const chat_template_node &n) {
        step();
        switch (n.kind) {
        // Literals are none, booleans, numbers and strings, so the copy shares no storage with the
        // tree and the tree stays unchanged.
        case N_LITERAL: return n.value;
        case N_NAME: return lookup(n.name);
        case N_LIST: {
            // Built at each evaluation, so lists made by the same expression in different rounds
            // are independent of each other.
            chat_value l = chat_value::new_list();
            for (const auto &k : n.kids)
                l.push(eval(*k));
            return l;
        }
        case N_DICT: {
            chat_value d = chat_value::new_dict();
            for (size_t k = 0; k + 1 < n.kids.size(); k += 2) {
                chat_value key = eval(*n.kids[k]);
                if (key.kind != chat_value::STRING)
                    fail("dictionary keys in chat templates must be strings");
                // A key written twice keeps its first place and gets the later value, through set.
                d.set(key.s, eval(*n.kids[k + 1]));
            }
            return d;
        }
        case N_ATTR: return get_attr(eval(*n.kids[0]), n.name);
        case N_ITEM: return get_item(eval(*n.kids[0]), eval(*n.kids[1]));
        case N_SLICE: {
            chat_value obj = eval(*n.kids[0]);
            // The parts start out undefined, which slice_positions reads as left out.
            chat_value parts[3];
            for (int k = 0; k < 3; k++)
                if (n.kids[1 + k])
                    parts[k] = eval(*n.kids[1 + k]);
            if (obj.kind == chat_value::UNDEFINED)
                undefined_error(obj);
            if (obj.kind == chat_value::LIST) {
                chat_value r = chat_value::new_list();
                for (int64_t p : slice_positions(int64_t(obj.list->size()), parts[0], parts[1], parts[2]))
                    r.push((*obj.list)[size_t(p)]);
                return r;
            }
            if (obj.kind == chat_value::STRING) {
                std::vector<uint32_t> cps = code_points(obj.s);
                std::string r;
                for (int64_t p : slice_positions(int64_t(cps.size()), parts[0], parts[1], parts[2]))
                    utf8_put(r, cps[size_t(p)]);
                return chat_value::string(r);
            }
            return chat_value::undefined(object_desc(obj) + " has no element slice");
        }
        case N_CALL: {
            chat_value callee = eval(*n.kids[0]);
            if (callee.kind == chat_value::UNDEFINED)
                undefined_error(callee);
            if (callee.kind != chat_value::CALLABLE)
                fail("'" + type_name(callee) + "' object is not callable");
            // The function's name goes into the arguments as fn, for the messages and for the
            // built-ins that look at it.
            return call(*callee.fn, eval_args(n, 1, callee.fn->name));
        }
        case N_FILTER: {
            chat_value subject = eval(*n.kids[0]);
            return filter(n.name, subject, eval_args(n, 1, n.name));
        }
        case N_TEST: {
            chat_value subject = eval(*n.kids[0]);
            bool r = test(n.name, subject, eval_args(n, 1, n.name));
            // For "is not" the flag is true, and comparing with it turns the result round.
            return chat_value::boolean(r != n.negated);
        }
        case N_NOT: return chat_value::boolean(!truthy(eval(*n.kids[0])));
        case N_NEG:
        case N_POS: {
            chat_value v = eval(*n.kids[0]);
            if (v.kind == chat_value::UNDEFINED)
                undefined_error(v);
            if (!is_number(v))
                fail(std::string("bad operand type for unary ") + (n.kind == N_NEG ? "-" : "+") + ": '" +
                     type_name(v) + "'");
            // A plus makes an integer of a boolean: +true is 1.
            if (n.kind == N_POS)
                return v.kind == chat_value::FLOAT ? v : chat_value::integer(as_int(v));
            if (v.kind == chat_value::FLOAT)
                return chat_value::number(-v.f);
            // The lowest 64-bit integer has no positive counterpart, so negating it would
            // overflow.
            if (as_int(v) == std::numeric_limits<int64_t>::min())
                fail("integer overflow");
            return chat_value::integer(-as_int(v));
        }
        case N_BINOP: {
            // Evaluated in a statement of its own so that the left side comes first; as two
            // arguments of one call the order would be left open.
            chat_value a = eval(*n.kids[0]);
            return arith(n.name, a, eval(*n.kids[1]));
        }
        case N_CONCAT: {
            chat_value a = eval(*n.kids[0]);
            // Joins the printed forms, so numbers and none are accepted where a plus would fail:
            // 'a' ~ 1 is 'a1', and an undefined value adds nothing.
            std::string s = to_str(a) + to_str(eval(*n.kids[1]));
            if (s.size() > output_limit)
                fail("string too long");
            return chat_value::string(std::move(s));
        }
        case N_COMPARE: {
            // Each operand is evaluated once and becomes the left side of the next pair. The first
            // pair that fails ends the chain, and operands after it are not evaluated: in 1 < 3 <
            // 2 the first pair holds, the second does not, and the result is false.
            chat_value left = eval(*n.kids[0]);
            for (size_t k = 0; k < n.ops.size(); k++) {
                chat_value right = eval(*n.kids[k + 1]);
                const std::string &op = n.ops[k];
                bool r;
                if (op == "==")
                    r = equal(left, right);
                else if (op == "!=")
                    r = !equal(left, right);
                else if (op == "<")
                    r = less(left, right, "<");
                else if (op == ">")
                    r = less(right, left, ">");
                else if (op == "<=")
                    r = !less(right, left, "<=");
                else if (op == ">=")
                    r = !less(left, right, ">=");
                else if (op == "in")
                    r = contains(right, left);
                else
                    r = !contains(right, left);
                if (!r)
                    return chat_value::boolean(false);
                left = std::move(right);
            }
            return chat_value::boolean(true);
        }
        case N_AND: {
            // "and" and "or" give one of their operands, not a boolean: '' or 'x' is 'x'. The
            // right side is evaluated when the left does not settle it, so "x is defined and x.y"
            // does not fail for a missing x.
            chat_value a = eval(*n.kids[0]);
            return truthy(a) ? eval(*n.kids[1]) : a;
        }
        case N_OR: {
            chat_value a = eval(*n.kids[0]);
            return truthy(a) ? a : eval(*n.kids[1]);
        }
        case N_COND:
            // The kids are the test, the value and the else part, and one of the two results is
            // evaluated, not both.
            if (truthy(eval(*n.kids[0])))
                return eval(*n.kids[1]);
            if (n.kids[2])
                return eval(*n.kids[2]);
            return chat_value::undefined("the inline if expression evaluated to false and no else section was defined");
        default: fail("not an expression");
        }
    }

    chat_value call(const chat_value::callable_t &fn, const args_t &a) {
        // Checked first, as a method's name says nothing about the globals compared below.
        if (fn.is_method)
            return call_method(fn.self, fn.name, a);
        const std::string &name = fn.name;
        if (name == "raise_exception") {
            // Carries the template's own words to the caller of render; without an argument the
            // message is empty.
            const chat_value *msg = a.get(0, "message");
            throw render_error{msg ? to_str(*msg) : ""};
        }
        // Both copy the entries of a dictionary given first and then add the names, so a name
        // wins: dict({'a': 1}, a=2) has a = 2. As the entries are copied, a later change to the
        // namespace does not reach the dictionary it was made from.
        if (name == "namespace" || name == "dict") {
            chat_value d = chat_value::new_dict();
            d.is_namespace = name == "namespace";
            a.at_most(1);
            if (!a.pos.empty()) {
                if (a.pos[0].kind != chat_value::DICT)
                    fail(name + "() takes a dictionary or names");
                for (const auto &kv : *a.pos[0].dict)
                    d.set(kv.first, kv.second);
            }
            for (const auto &kv : a.named) {
                if (d.is_namespace && !kv.first.empty() && kv.first[0] == '_')
                    fail("chat templates cannot store underscore-prefixed attributes on a namespace");
                d.set(kv.first, kv.second);
            }
            return d;
        }
        if (name == "range") {
            if (a.pos.empty() || a.pos.size() > 3 || !a.named.empty())
                fail("range() takes 1 to 3 integer arguments");
            int64_t start = 0, stop, step = 1;
            // A single argument is the stop, as in Python; with two or three the start comes
            // first.
            if (a.pos.size() == 1) {
                stop = need_int(a.pos[0], name);
            } else {
                start = need_int(a.pos[0], name);
                stop = need_int(a.pos[1], name);
                if (a.pos.size() == 3)
                    step = need_int(a.pos[2], name);
            }
            if (step == 0)
                fail("range() arg 3 must not be zero");
            chat_value l = chat_value::new_list();
            for (int64_t v = start; step > 0 ? v < stop : v > stop; v += step) {
                // Tested before each item is added, so 100000 items pass and one more fails. The
                // list is built in full at the call.
                if (int64_t(l.list->size()) >= range_limit)
                    fail("Range too big. The sandbox blocks ranges larger than MAX_RANGE (100000).");
                l.push(chat_value::integer(v));
                // Leaves before v + step can overflow: when v is above the maximum minus step, the
                // next value does not exist and the sequence is complete.
                if ((step > 0 && v > std::numeric_limits<int64_t>::max() - step) ||
                    (step < 0 && v < std::numeric_limits<int64_t>::min() - step))
                    break;
            }
            return l;
        }
        if (name == "strftime_now") {
            std::string fmt = need_string(a.need(0, "format"), name);
            // Takes the clock at the moment of the call in local time, so two renders of one
            // conversation may differ.
            std::time_t now = std::time(nullptr);
            std::tm local{};
            localtime_r(&now, &local);
            char buf[512];
            // strftime returns 0 when the result does not fit in buf, which gives an empty string.
            size_t len = fmt.empty() ? 0 : std::strftime(buf, sizeof buf, fmt.c_str(), &local);
            return chat_value::string(std::string(buf, len));
        }
        fail("'" + name + "' is not callable");
    }

    chat_value call_method(const chat_value &self, const std::string &name, const args_t &a) {
        // self is a string or a plain dictionary: get_attr ties methods to these two alone, and
        // the items filter passes a dictionary.
        const auto &table = self.kind == chat_value::DICT ? dict_methods() : string_methods();
        const builtin<chat_value> *m = find_builtin(table, name);
        if (!m)
            fail("'str' object has no method '" + name + "'");
        return m->fn(*this, self, bind(m->sig, a));
    }

    chat_value filter(const std::string &name, const chat_value &v, const args_t &a) {
        const builtin<chat_value> *f = find_builtin(filters(), name);
        // check_names has refused unknown filters written in the template at load. A name that map
        // gets as a string is known only now, hence the check here; test below does the same for
        // select and its relatives.
        if (!f)
            fail("no filter named '" + name + "'");
        return f->fn(*this, v, bind(f->sig, a));
    }

    bool test(const std::string &name, const chat_value &v, const args_t &a) {
        const builtin<bool> *t = find_builtin(tests(), name);
        if (!t)
            fail("no test named '" + name + "'");
        return t->fn(*this, v, bind(t->sig, a));
    }

    // The filter or test that map and select call on each item: the first
    // positional argument from `from` names it, the rest and the names go to it.
    static args_t passed_on(const args_t &a, size_t from) {
        // The name is a value, such as the string 'upper'. From map('replace', 'a', 'b') the inner
        // filter replace gets 'a' and 'b'. There must be an argument at from, which the callers
        // check.
        args_t rest;
        rest.fn = to_str(a.pos[from]);
        rest.pos.assign(a.pos.begin() + long(from) + 1, a.pos.end());
        rest.named = a.named;
        return rest;
    }

public:
    // Python's own methods of strings (their arguments by position only,
    // but split's) and of dictionaries.
    static const std::vector<builtin<chat_value>> &string_methods() {
        using V = chat_value;
        auto strip_fn = [](renderer &, const V &v, const bound &b) {
            // The name decides the sides: for lstrip the left flag is true and the right one
            // false, for rstrip the other way round, and strip has both.
            return V::string(strip(v.s, b[0], b.a.fn != "rstrip", b.a.fn != "lstrip"));
        };
        auto split_fn = [](renderer &, const V &v, const bound &b) {
            int64_t maxsplit = b[1] ? as_int(*b[1]) : -1;
            // Splitting from the right differs from split when there is a limit; without one the
            // two give the same parts, so both can use split.
            if (b.a.fn == "rsplit" && maxsplit >= 0)
                fail("rsplit() with maxsplit is not supported in chat templates");
            V l = V::new_list();
            for (auto &part : split(v.s, b[0], maxsplit))
                l.push(V::string(std::move(part)));
            return l;
        };
        auto affix_fn = [](renderer &, const V &v, const bound &b) {
            const std::string &s = v.s;
            std::vector<V> options;
            // A list, or a tuple written in the template, gives several affixes of which one has
            // to match, as in startswith(('a', 'b')).
            if (b[0]->kind == V::LIST)
                options = *b[0]->list;
            else
                options.push_back(*b[0]);
            const str_range r(s, b, 1);
            for (const auto &o : options) {
                std::string p = need_string(o, b.a.fn);
                // the affix's code points must fit between start and end
                const int64_t last = r.end - int64_t(code_points(p).size());
                if (last < r.start)
                    continue;
                // endswith looks at the one place where the affix would end at r.end: for 'hello'
                // and 'lo', last is 5 - 2 = 3. A range too short for the affix has been skipped
                // above.
                const size_t at = byte_offset(s, b.a.fn == "startswith" ? r.start : last);
                if (s.compare(at, p.size(), p) == 0)
                    return V::boolean(true);
            }
            return V::boolean(false);
        };
        auto classes_fn = [](renderer &, const V &v, const bound &b) {
            std::vector<uint32_t> cps = code_points(v.s);
            // An empty string gives false, as in Python, although there is no character in it that
            // fails.
            bool r = !cps.empty();
            for (uint32_t c : cps) {
                if (b.a.fn == "isdigit")
                    r = r && c >= '0' && c <= '9';
                else if (b.a.fn == "isspace")
                    r = r && is_space(c);
                else
                    r = r && (c >= 0x80 || std::isalpha(int(c)));
            }
            return V::boolean(r);
        };
        // The true in these signatures is positional_only. The one named sep leaves it out,
        // because Python's split takes its arguments by name as well.
        static const signature none{{}, true};
        static const signature chars{{{"chars"}}, true};
        static const signature sep{{{"sep"}, {"maxsplit", ARG_INT}}};
        // start and end have no kind here, since none is allowed for them; str_range checks them.
        static const signature prefix{{{"prefix", ARG_ANY, true}, {"start"}, {"end"}}, true};
        static const signature sub{{{"sub", ARG_STR, true}, {"start"}, {"end"}}, true};
        // Built at the first call and kept. is_string_method searches it too, so a method added
        // here can at once be reached as an attribute.
        static const std::vector<builtin<V>> table = {
            {"strip", chars, strip_fn},
            {"lstrip", chars, strip_fn},
            {"rstrip", chars, strip_fn},
            {"split", sep, split_fn},
            {"rsplit", sep, split_fn},
            {"startswith", prefix, affix_fn},
            {"endswith", prefix, affix_fn},
            {"upper", none, [](renderer &, const V &v, const bound &) { return V::string(map_case(v.s, true)); }},
            {"lower", none, [](renderer &, const V &v, const bound &) { return V::string(map_case(v.s, false)); }},
            {"title", none, [](renderer &, const V &v, const bound &) { return V::string(str_title(v.s)); }},
            {"capitalize", none, [](renderer &, const V &v, const bound &) { return V::string(capitalize(v.s)); }},
            {"replace", {{{"old", ARG_STR, true}, {"new", ARG_STR, true}, {"count", ARG_INT}}, true},
             [](renderer &, const V &v, const bound &b) {
                 return V::string(replace(v.s, b[0]->s, b[1]->s, b[2] ? as_int(*b[2]) : -1));
             }},
            {"find", sub,
             [](renderer &, const V &v, const bound &b) {
                 const std::string &s = v.s, &what = b[0]->s;
                 const str_range r(s, b, 1);
                 // Needed for more than speed: with a start past the end, byte_offset would stop
                 // at the end of the text and an empty string would be found there, which Python
                 // denies.
                 if (r.end - r.start < int64_t(code_points(what).size()))
                     return V::integer(-1);
                 const size_t from = byte_offset(s, r.start), to = byte_offset(s, r.end);
                 const size_t at = s.find(what, from);
                 // The match has to end within the range. It is the leftmost one, so if it runs
                 // over the end, later ones do too.
                 if (at == std::string::npos || at + what.size() > to)
                     return V::integer(-1);
                 // Goes back from bytes to characters: for 'b' in 'éab', at is 3, and the two
                 // characters before it give 2.
                 return V::integer(r.start + int64_t(code_points(s.substr(from, at - from)).size()));
             }},
            {"count", sub,
             [](renderer &, const V &v, const bound &b) {
                 const std::string &s = v.s, &what = b[0]->s;
                 const str_range r(s, b, 1);
                 if (r.end - r.start < int64_t(code_points(what).size()))
                     return V::integer(0);
                 // An empty string fits before each character and once at the end, so a range of
                 // three characters gives 4. The search below would not move on with it.
                 if (what.empty())
                     return V::integer(r.end - r.start + 1);
                 const size_t from = byte_offset(s, r.start), to = byte_offset(s, r.end);
                 int64_t n = 0;
                 // Goes on behind each match, so matches do not overlap: 'aa' is found once in
                 // 'aaa'.
                 for (size_t at = s.find(what, from); at != std::string::npos && at + what.size() <= to;
                      at = s.find(what, at + what.size()))
                     n++;
                 return V::integer(n);
             }},
            {"join", {{{"iterable", ARG_ANY, true}}, true},
             [](renderer &, const V &v, const bound &b) {
                 std::string out;
                 bool first = true;
                 // The receiver is the separator and the argument holds the items. Unlike the join
                 // filter, this one refuses items that are not strings.
                 for (const auto &item : iterate(*b[0])) {
                     if (item.kind != V::STRING)
                         fail("sequence item: expected str instance, " + type_name(item) + " found");
                     if (!first)
                         out += v.s;
                     out += item.s;
                     first = false;
                     if (out.size() > output_limit)
                         fail("string too long");
                 }
                 return V::string(out);
             }},
            {"isdigit", none, classes_fn},
            {"isalpha", none, classes_fn},
            {"isspace", none, classes_fn},
        };
        return table;
    }

    static const std::vector<builtin<chat_value>> &dict_methods() {
        using V = chat_value;
        // keys, values or items, in the dictionary's order
        auto listing = [](renderer &, const V &v, const bound &b) {
            // Serves the three names below. The result is a list made at the call, not a view that
            // follows later changes, and a pair of items() is a list of two.
            V l = V::new_list();
            for (const auto &kv : *v.dict) {
                if (b.a.fn == "keys") {
                    l.push(V::string(kv.first));
                } else if (b.a.fn == "values") {
                    l.push(kv.second);
                } else {
                    V pair = V::new_list();
                    pair.push(V::string(kv.first));
                    pair.push(kv.second);
                    l.push(pair);
                }
            }
            return l;
        };
        static const signature none{{}, true};
        static const std::vector<builtin<V>> table = {
            {"get", {{{"key", ARG_STR, true}, {"default"}}, true},
             [](renderer &, const V &v, const bound &b) {
                 // A key that is there with the value none gives none; the default is for a
                 // missing key.
                 if (const V *found = v.find(b[0]->s))
                     return *found;
                 return b[1] ? *b[1] : V::none();
             }},
            {"keys", none, listing},
            {"values", none, listing},
            {"items", none, listing},
        };
        return table;
    }

    // jinja2's filters (tojson as transformers defines it), with their parameters.
    static const std::vector<builtin<chat_value>> &filters() {
        using V = chat_value;
        auto length_fn = [](renderer &, const V &v, const bound &) { return V::integer(length(v)); };
        auto default_fn = [](renderer &, const V &v, const bound &b) {
            // An undefined value is replaced in any case, other false values when the second
            // argument is true: ''|default('x') stays empty, ''|default('x', true) gives 'x'.
            bool use = v.kind == V::UNDEFINED || (b[1] && truthy(*b[1]) && !truthy(v));
            if (!use)
                return v;
            return b[0] ? *b[0] : V::string("");
        };
        auto end_fn = [](renderer &, const V &v, const bound &b) {
            const bool last = b.a.fn == "last";
            // first lets an undefined value through as an empty sequence and gives undefined
            // again, while last reports it as an error.
            if (v.kind == V::UNDEFINED && last)
                undefined_error(v);
            std::vector<V> items = iterate(v);
            if (items.empty())
                return V::undefined("No " + b.a.fn + " item, sequence was empty.");
            return last ? items.back() : items.front();
        };
        // select, reject, selectattr, rejectattr
        auto select_fn = [](renderer &r, const V &v, const bound &b) {
            const std::string &name = b.a.fn;
            const bool by_attr = name == "selectattr" || name == "rejectattr";
            // The select pair keeps items whose test holds, the reject pair those whose test
            // fails, so comparing t with this flag serves both.
            const bool keep_true = name == "select" || name == "selectattr";
            const size_t at = by_attr ? 1 : 0;
            V l = V::new_list();
            for (const auto &item : iterate(v)) {
                // The attribute is what gets tested, but the whole item is what goes into the
                // result.
                V subject = by_attr ? get_item(item, *b[0]) : item;
                // Without the name of a test the truth of the subject decides:
                // selectattr('content') keeps items whose content is not empty. selectattr('role',
                // 'eq', 'user') runs the test eq on the role with 'user' as its argument.
                bool t = b.a.pos.size() > at ? r.test(to_str(b.a.pos[at]), subject, passed_on(b.a, at)) : truthy(subject);
                if (t == keep_true)
                    l.push(item);
            }
            return l;
        };
        auto escape_fn = [](renderer &, const V &v, const bound &) {
            std::string out;
            // Going byte by byte is enough: the five characters are ASCII and do not occur inside
            // a longer UTF-8 sequence.
            for (char c : to_str(v)) {
                switch (c) {
                case '&': out += "&amp;"; break;
                case '<': out += "&lt;"; break;
                case '>': out += "&gt;"; break;
                case '"': out += "&#34;"; break;
                case '\'': out += "&#39;"; break;
                default: out += c;
                }
            }
            return V::string(out);
        };
        static const signature none;
        // The last flag is more, which lets through the name of the inner test or filter and the
        // arguments meant for it.
        static const signature select{{}, false, true};
        static const signature selectattr{{{"attribute", ARG_ANY, true}}, false, true};
        // check_names looks filters up here at load, so an entry added to this table is enough to
        // allow it in templates.
        static const std::vector<builtin<V>> table = {
            {"trim", {{{"chars"}}},
             [](renderer &, const V &v, const bound &b) { return V::string(strip(to_str(v), b[0], true, true)); }},
            {"length", none, length_fn},
            {"count", none, length_fn},
            {"string", none,
             [](renderer &, const V &v, const bound &) { return v.kind == V::STRING ? v : V::string(to_str(v)); }},
            {"upper", none, [](renderer &, const V &v, const bound &) { return V::string(map_case(to_str(v), true)); }},
            {"lower", none, [](renderer &, const V &v, const bound &) { return V::string(map_case(to_str(v), false)); }},
            {"capitalize", none, [](renderer &, const V &v, const bound &) { return V::string(capitalize(to_str(v))); }},
            {"title", none, [](renderer &, const V &v, const bound &) { return V::string(title(to_str(v))); }},
            {"safe", none, [](renderer &, const V &v, const bound &) { return v; }},
            {"default", {{{"default_value"}, {"boolean"}}}, default_fn},
            {"d", {{{"default_value"}, {"boolean"}}}, default_fn},
            {"first", none, end_fn},
            {"last", none, end_fn},
            {"join", {{{"d"}, {"attribute"}}},
             [](renderer &, const V &v, const bound &b) {
                 std::string out;
                 bool first = true;
                 // Items are joined in their printed form, so numbers are allowed. With the second
                 // argument, that attribute of each item is joined instead of the item.
                 for (const auto &item : iterate(v)) {
                     if (!first)
                         out += b[0] ? to_str(*b[0]) : "";
                     out += to_str(b[1] ? get_item(item, *b[1]) : item);
                     first = false;
                     if (out.size() > output_limit)
                         fail("string too long");
                 }
                 return V::string(out);
             }},
            {"replace", {{{"old", ARG_ANY, true}, {"new", ARG_ANY, true}, {"count"}}},
             [](renderer &, const V &v, const bound &b) {
                 // The count has no kind in the signature because none is allowed; none and a
                 // missing count both mean no limit.
                 const V *c = b[2];
                 return V::string(replace(to_str(v), to_str(*b[0]), to_str(*b[1]),
                                          c && c->kind != V::NONE ? need_int(*c, b.a.fn) : -1));
             }},
            {"list", none,
             [](renderer &, const V &v, const bound &) {
                 // The items are copied into a new list, so it has storage of its own. A
                 // dictionary gives its keys, a string its characters.
                 V l = V::new_list();
                 *l.list = iterate(v);
                 return l;
             }},
            {"reverse", none,
             [](renderer &, const V &v, const bound &) {
                 // A string is turned round by characters, not bytes, and stays a string; anything
                 // else that can be walked becomes a list.
                 if (v.kind == V::STRING) {
                     std::vector<uint32_t> cps = code_points(v.s);
                     std::reverse(cps.begin(), cps.end());
                     return V::string(from_code_points(cps, 0, cps.size()));
                 }
                 V l = V::new_list();
                 *l.list = iterate(v);
                 std::reverse(l.list->begin(), l.list->end());
                 return l;
             }},
            {"items", none,
             [](renderer &r, const V &v, const bound &) {
                 // An undefined value gives no pairs, so a loop over a missing dictionary runs
                 // zero times. The method items would fail on it.
                 if (v.kind == V::UNDEFINED)
                     return V::new_list();
                 if (v.kind != V::DICT || v.is_namespace)
                     fail("Can only get item pairs from a mapping.");
                 args_t a;
                 // Set by hand because the function behind keys, values and items tells them apart
                 // by this name.
                 a.fn = "items";
                 return r.call_method(v, "items", a);
             }},
            {"tojson", {{{"ensure_ascii"}, {"indent"}, {"separators"}, {"sort_keys"}}},
             [](renderer &, const V &v, const bound &b) {
                 json_style st;
                 if (const V *ea = b[0])
                     st.ensure_ascii = truthy(*ea);
                 if (const V *ind = b[1]) {
                     if (is_integral(*ind)) {
                         st.indented = true;
                         // Held within 0 to 64 spaces. An indent of 0 still breaks lines, as
                         // indented is set apart from the text.
                         st.indent = std::string(size_t(std::max<int64_t>(0, std::min<int64_t>(as_int(*ind), 64))), ' ');
                     } else if (ind->kind == V::STRING) {
                         st.indented = true;
                         st.indent = ind->s;
                     } else if (ind->kind != V::NONE) {
                         fail("tojson indent must be an integer, a string or none");
                     }
                     // With an indent the line break follows the comma, so the usual space after
                     // it would stand at the end of each line.
                     if (st.indented)
                         st.item_sep = ",";
                 }
                 // Read after the indent, so that separators given by the template win over the
                 // shortened comma.
                 if (const V *sep = b[2]) {
                     if (sep->kind == V::LIST && sep->list->size() == 2 && (*sep->list)[0].kind == V::STRING &&
                         (*sep->list)[1].kind == V::STRING) {
                         st.item_sep = (*sep->list)[0].s;
                         st.key_sep = (*sep->list)[1].s;
                     } else if (sep->kind != V::NONE) {
                         fail("tojson separators must be two strings");
                     }
                 }
                 if (const V *sk = b[3])
                     st.sort_keys = truthy(*sk);
                 std::string out;
                 to_json(out, v, st, 0);
                 return V::string(out);
             }},
            {"int", {{{"default"}}},
             [](renderer &, const V &v, const bound &b) {
                 V fallback = b[0] ? *b[0] : V::integer(0);
                 if (is_integral(v))
                     return V::integer(as_int(v));
                 // 9.2e18 lies a little below 2^63, about 9.223e18, so the value fits when it is
                 // converted. NaN and the infinities give the fallback.
                 if (v.kind == V::FLOAT)
                     return std::isfinite(v.f) && std::fabs(v.f) < 9.2e18 ? V::integer(int64_t(v.f)) : fallback;
                 if (v.kind == V::STRING) {
                     std::string t = strip(v.s, nullptr, true, true);
                     int64_t r;
                     auto res = std::from_chars(t.data() + (t.size() && t[0] == '+'), t.data() + t.size(), r);
                     // The conversion must have used the whole text, so '12abc' is not taken as
                     // 12.
                     if (!t.empty() && res.ec == std::errc() && res.ptr == t.data() + t.size())
                         return V::integer(r);
                     // Text that is no whole number is tried as a float and cut toward zero: '3.7'
                     // gives 3.
                     double d;
                     auto rf = std::from_chars(t.data(), t.data() + t.size(), d);
                     if (!t.empty() && rf.ec == std::errc() && rf.ptr == t.data() + t.size() && std::fabs(d) < 9.2e18)
                         return V::integer(int64_t(d));
                 }
                 return fallback;
             }},
            {"float", {{{"default"}}},
             [](renderer &, const V &v, const bound &b) {
                 // Returned as it was given, without a conversion: 'x'|float(1) is the integer 1.
                 V fallback = b[0] ? *b[0] : V::number(0.0);
                 if (is_number(v))
                     return V::number(as_float(v));
                 if (v.kind == V::STRING) {
                     std::string t = strip(v.s, nullptr, true, true);
                     double d;
                     auto rf = std::from_chars(t.data(), t.data() + t.size(), d);
                     if (!t.empty() && rf.ec == std::errc() && rf.ptr == t.data() + t.size())
                         return V::number(d);
                 }
                 return fallback;
             }},
            {"abs", none,
             [](renderer &, const V &v, const bound &) {
                 if (v.kind == V::FLOAT)
                     return V::number(std::fabs(v.f));
                 if (is_integral(v)) {
                     // The lowest integer has no positive counterpart in 64 bits.
                     if (as_int(v) == std::numeric_limits<int64_t>::min())
                         fail("integer overflow");
                     return V::integer(std::llabs(as_int(v)));
                 }
                 fail("bad operand type for abs(): '" + type_name(v) + "'");
             }},
            {"indent", {{{"width"}, {"first"}, {"blank"}}},
             [](renderer &, const V &v, const bound &b) {
                 const V *w = b[0];
                 // The width is a number of spaces, held within 0 to 256, or the very text to put
                 // in front; without one it is four spaces.
                 std::string ind = !w ? "    "
                                   : w->kind == V::STRING
                                       ? w->s
                                       : std::string(size_t(std::max<int64_t>(0, std::min<int64_t>(need_int(*w, b.a.fn), 256))), ' ');
                 // The added line break makes splitlines report an empty last line: 'a\n' becomes
                 // 'a' and '', and the break at the end is written again below.
                 std::vector<std::string> lines = splitlines(to_str(v) + "\n");
                 std::string rv;
                 // With blank set, empty lines get the indent too; else they stay empty. Both ways
                 // leave the first line alone, which has its own switch below.
                 if (b[2] && truthy(*b[2])) {
                     for (size_t k = 0; k < lines.size(); k++)
                         rv += (k ? "\n" + ind : "") + lines[k];
                 } else {
                     rv = lines.empty() ? "" : lines[0];
                     for (size_t k = 1; k < lines.size(); k++)
                         rv += "\n" + (lines[k].empty() ? "" : ind + lines[k]);
                 }
                 if (b[1] && truthy(*b[1]))
                     rv = ind + rv;
                 return V::string(rv);
             }},
            {"map", select,
             [](renderer &r, const V &v, const bound &b) {
                 const V *attr = nullptr, *dflt = nullptr;
                 // The signature names no parameters and lets everything through, so these two are
                 // picked out by hand. With an attribute given, no inner filter runs.
                 for (const auto &kv : b.a.named) {
                     if (kv.first == "attribute")
                         attr = &kv.second;
                     else if (kv.first == "default")
                         dflt = &kv.second;
                 }
                 if (!attr && b.a.pos.empty())
                     fail("map() needs a filter name or attribute=");
                 V l = V::new_list();
                 for (const auto &item : iterate(v)) {
                     if (attr) {
                         V got = get_item(item, *attr);
                         // The default steps in for items that lack the attribute; an attribute
                         // that is there with the value none is kept.
                         l.push(got.kind == V::UNDEFINED && dflt ? *dflt : got);
                     } else {
                         args_t rest = passed_on(b.a, 0);
                         l.push(r.filter(rest.fn, item, rest));
                     }
                 }
                 return l;
             }},
            {"select", select, select_fn},
            {"reject", select, select_fn},
            {"selectattr", selectattr, select_fn},
            {"rejectattr", selectattr, select_fn},
            {"unique", {{{"case_sensitive"}, {"attribute"}}},
             [](renderer &, const V &v, const bound &b) {
                 // items compared by the attribute, strings ignoring case unless asked
                 const bool fold = !(b[0] && truthy(*b[0]));
                 // The key is what gets compared, the item is what gets kept: of 'A' and 'a' the
                 // first one stays, in its own spelling.
                 auto key = [&](const V &item) {
                     V k = b[1] ? get_item(item, *b[1]) : item;
                     return fold && k.kind == V::STRING ? V::string(map_case(k.s, false)) : k;
                 };
                 V l = V::new_list();
                 std::vector<V> seen;
                 for (const auto &item : iterate(v)) {
                     V k = key(item);
                     bool found = false;
                     // equal compares numbers by value, so 1, 1.0 and true count as the same key.
                     for (const auto &x : seen)
                         found = found || equal(x, k);
                     if (!found) {
                         seen.push_back(k);
                         l.push(item);
                     }
                 }
                 return l;
             }},
            {"e", none, escape_fn},
            {"escape", none, escape_fn},
        };
        return table;
    }

    // jinja2's tests, with their parameters.
    static const std::vector<builtin<bool>> &tests() {
        using V = chat_value;
        using K = chat_value;
        auto iterable_fn = [](renderer &, const V &v, const bound &) {
            // The same kinds that iterate accepts, so a value that passes this test can be walked.
            // An undefined one passes too and has no items.
            return v.kind == K::LIST || v.kind == K::STRING || (v.kind == K::DICT && !v.is_namespace) ||
                   v.kind == K::UNDEFINED;
        };
        auto parity_fn = [](renderer &, const V &v, const bound &b) {
            if (!is_integral(v))
                fail("the " + b.a.fn + " test takes an integer");
            // The remainder is compared with 0 and not with 1, because C++ gives -1 for -3 % 2.
            return (as_int(v) % 2 != 0) == (b.a.fn == "odd");
        };
        auto case_fn = [](renderer &, const V &v, const bound &b) {
            if (v.kind != K::STRING)
                return false;
            const bool upper = b.a.fn == "upper";
            // The second half asks for at least one letter with case: '123' is unchanged by either
            // mapping, so it is neither upper nor lower.
            return map_case(v.s, upper) == v.s && map_case(v.s, !upper) != v.s;
        };
        auto eq_fn = [](renderer &, const V &v, const bound &b) { return equal(v, *b[0]); };
        auto ne_fn = [](renderer &, const V &v, const bound &b) { return !equal(v, *b[0]); };
        auto lt_fn = [](renderer &, const V &v, const bound &b) { return less(v, *b[0], "<"); };
        auto gt_fn = [](renderer &, const V &v, const bound &b) { return less(*b[0], v, ">"); };
        auto le_fn = [](renderer &, const V &v, const bound &b) { return !less(*b[0], v, "<="); };
        auto ge_fn = [](renderer &, const V &v, const bound &b) { return !less(v, *b[0], ">="); };
        static const signature none;
        static const signature other{{{"other", ARG_ANY, true}}};
        // check_names searches this table at load. "number" includes booleans, while "integer",
        // "float" and "boolean" ask for the exact kind, so true is a number but no integer.
        static const std::vector<builtin<bool>> table = {
            {"defined", none, [](renderer &, const V &v, const bound &) { return v.kind != K::UNDEFINED; }},
            {"undefined", none, [](renderer &, const V &v, const bound &) { return v.kind == K::UNDEFINED; }},
            {"none", none, [](renderer &, const V &v, const bound &) { return v.kind == K::NONE; }},
            {"string", none, [](renderer &, const V &v, const bound &) { return v.kind == K::STRING; }},
            {"number", none, [](renderer &, const V &v, const bound &) { return is_number(v); }},
            {"integer", none, [](renderer &, const V &v, const bound &) { return v.kind == K::INT; }},
            {"float", none, [](renderer &, const V &v, const bound &) { return v.kind == K::FLOAT; }},
            {"boolean", none, [](renderer &, const V &v, const bound &) { return v.kind == K::BOOL; }},
            {"true", none, [](renderer &, const V &v, const bound &) { return v.kind == K::BOOL && v.b; }},
            {"false", none, [](renderer &, const V &v, const bound &) { return v.kind == K::BOOL && !v.b; }},
            {"mapping", none, [](renderer &, const V &v, const bound &) { return v.kind == K::DICT && !v.is_namespace; }},
            {"iterable", none, iterable_fn},
            {"sequence", none, iterable_fn},
            {"callable", none, [](renderer &, const V &v, const bound &) { return v.kind == K::CALLABLE; }},
            {"odd", none, parity_fn},
            {"even", none, parity_fn},
            {"divisibleby", {{{"num", ARG_INT, true}}},
             [](renderer &, const V &v, const bound &b) {
                 int64_t d = as_int(*b[0]);
                 // Refused before the remainder is taken, which is undefined for 0 in C++.
                 if (d == 0)
                     fail("integer modulo by zero");
                 if (!is_integral(v))
                     fail("the divisibleby test takes an integer");
                 return as_int(v) % d == 0;
             }},
            {"lower", none, case_fn},
            {"upper", none, case_fn},
            {"eq", other, eq_fn},
            {"equalto", other, eq_fn},
            {"==", other, eq_fn},
            {"ne", other, ne_fn},
            {"!=", other, ne_fn},
            {"lt", other, lt_fn},
            {"lessthan", other, lt_fn},
            {"<", other, lt_fn},
            {"gt", other, gt_fn},
            {"greaterthan", other, gt_fn},
            {">", other, gt_fn},
            {"le", other, le_fn},
            {"<=", other, le_fn},
            {"ge", other, ge_fn},
            {">=", other, ge_fn},
            {"in", {{{"seq", ARG_ANY, true}}}, [](renderer &, const V &v, const bound &b) { return contains(*b[0], v); }},
            {"sameas", other,
             [](renderer &, const V &v, const bound &b) { return equal(v, *b[0]) && v.kind == b[0]->kind; }},
        };
        return table;
    }
};

// Defined behind the class because it needs the table in it; get_attr, further up, works with the
// declaration.
bool is_string_method(const std::string &n) { return find_builtin(renderer::string_methods(), n) != nullptr; }

// Refuses filters and tests outside the subset, where they are written.
void check_names(const chat_template_node &n) {
    // Walks the whole tree once at load, so an unsupported name is reported with its line and
    // column even when it stands in a branch that a given conversation would not reach.
    if (n.kind == N_FILTER && !find_builtin(renderer::filters(), n.name))
        throw syntax_error{n.line, n.col, "the filter '" + n.name + "' is not supported in chat templates"};
    if (n.kind == N_TEST && !find_builtin(renderer::tests(), n.name))
        throw syntax_error{n.line, n.col, "the test '" + n.name + "' is not supported in chat templates"};
    // Skips the nulls that stand for parts left out, such as a missing else or slice bound.
    for (const auto &k : n.kids)
        if (k)
            check_names(*k);
}

} // namespace

chat_template::chat_template() = default;
// Defaulted where chat_template_node is a complete type, which destroying the tree requires.
chat_template::~chat_template() = default;
chat_template::chat_template(chat_template &&) noexcept = default;
chat_template &chat_template::operator=(chat_template &&) noexcept = default;

bool chat_template::load(const std::string &source, std::string &err) {
    // Dropped first, so that after a failed load there is no template left instead of the old one,
    // and render reports that.
    root_.reset();
    try {
        parser p(lexer(source).run());
        node_ptr root = p.parse_template();
        // Checked while the tree is still local, so one with unsupported names is not kept.
        check_names(*root);
        root_ = std::move(root);
        return true;
    } catch (const syntax_error &e) {
        err = "line " + std::to_string(e.line) + " column " + std::to_string(e.col) + ": " + e.message;
        return false;
    }
}

bool chat_template::render(const chat_value &vars, std::string &out, std::string &err) const {
    out.clear();
    if (!root_) {
        err = "no template loaded";
        return false;
    }
    // Rendered into a string of its own and moved to out at the end: after an error out is empty
    // instead of holding half a prompt.
    std::string text;
    try {
        renderer r(vars, text);
        r.exec(*root_);
    } catch (const render_error &e) {
        err = e.message;
        return false;
    }
    out = std::move(text);
    return true;
}
