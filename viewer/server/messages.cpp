/*
 * Builds the viewer's outgoing JSON messages and decides which of two kinds a client's text asks
 * for. Outgoing messages are joined by hand as strings, with append_json_string quoting the text
 * values. Incoming text goes through the JSON library's event parser: IncomingReader notes a few
 * facts as the events arrive, and result() turns them into a verdict once parsing is over.
 * Accepted are an object with one "type" key and an array of one element; other shapes become a
 * refusal text.
 */
#include "messages.hpp"

#include <optional>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace viewer {

// Copies in runs: plain characters are only stepped over, and one that needs escaping first
// flushes the run before it. For a, newline, b the loop appends a at i = 1, moves run to 2 and
// adds the escape; the append after the loop brings the b. Bytes are not checked for being UTF-8,
// so that is up to the caller.
void append_json_string(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    std::size_t run = 0;  // start of the characters that go out unchanged
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, pass for
        // control characters and be escaped.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.substr(run, i - run));
        run = i + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xf];
        }
    }
    out.append(text.substr(run));
    out += '"';
}

std::string new_dot_message(std::string_view content, std::uint64_t creation_time,
                            std::string_view name) {
    std::string out;
    // The 80 covers the fixed parts (53 characters), four quotes and up to 20 digits of time; a
    // sixteenth of the content is allowed for escapes. More escapes than that only cost a
    // reallocation.
    out.reserve(content.size() + content.size() / 16 + name.size() + 80);
    out += R"({"content":)";
    append_json_string(out, content);
    out += R"(,"creation_time":)";
    out += std::to_string(creation_time);
    out += R"(,"name":)";
    append_json_string(out, name);
    out += R"(,"type":"NewDot"})";
    return out;
}

std::string dot_removed_message(std::string_view name, std::uint64_t creation_time) {
    std::string out = R"({"creation_time":)" + std::to_string(creation_time) + R"(,"name":)";
    append_json_string(out, name);
    out += R"(,"type":"DotRemoved"})";
    return out;
}

namespace {

using json = nlohmann::json;

// A value as the refusal texts name it.
std::string describe_string(std::string_view s) {
    std::string out = "string ";
    append_json_string(out, s);
    return out;
}

// The reader's refusal without its "[json.exception...]" prefix, placed in lines and columns
// (the reader counts bytes; people count lines and columns).
std::string reader_error(std::string_view text, std::size_t position, const json::exception& e) {
    std::size_t line = 1, column = 1;
    const std::size_t end = std::min<std::size_t>(position > 0 ? position - 1 : 0, text.size());
    for (std::size_t i = 0; i < end; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    std::string_view what = e.what();
    // Cutting at "syntax error" also drops the reader's own line and column, which would otherwise
    // stand beside the ones added here.
    if (auto p = what.find("syntax error"); p != std::string_view::npos) {
        what.remove_prefix(p);
    } else if (auto q = what.find("] "); q != std::string_view::npos) {
        what.remove_prefix(q + 2);
    }
    return fmt::format("{} at line {} column {}", what, line, column);
}

// Event handler of the reader: keeps only what decides the message (the top-level kind, the
// "type" keys, the first variant), so that no text can make it build a document of its own.
// Every fault of the reader, a number out of range included, comes back as a refusal here.
class IncomingReader {
public:
    bool null() { return scalar("null"); }
    bool boolean(bool v) { return scalar(fmt::format("boolean `{}`", v)); }
    bool number_integer(json::number_integer_t v) { return scalar(fmt::format("integer `{}`", v)); }
    bool number_unsigned(json::number_unsigned_t v) {
        return scalar(fmt::format("integer `{}`", v));
    }
    bool number_float(json::number_float_t v, const json::string_t&) {
        return scalar(fmt::format("floating point `{}`", v));
    }
    bool string(json::string_t& v) {
        // The plain form, {"type":"Hello"}. The branch returns for every string at depth 1,
        // because going on to scalar_at_depth would call variant_slot() a second time for the same
        // value.
        if (depth_ == 1) {
            if (variant_slot()) {
                variant_.name = v;
                variant_.kind = Variant::Kind::Name;
            }
            return true;
        }
        return scalar_at_depth([&] { return describe_string(v); });
    }
    bool binary(json::binary_t&) { return scalar("binary"); }
    bool start_object(std::size_t) { return open(Top::Object); }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Top::Array); }
    bool end_array() { return close(); }
    bool key(json::string_t& k) {
        if (depth_ == 1 && top_ == Top::Object) {
            // A repeated key is counted but its value is not taken; result() refuses the text for
            // the count.
            if (k == "type") ++type_keys_;
            expecting_type_ = k == "type" && type_keys_ == 1;
        } else if (depth_ == 2 && in_variant_map_) {
            if (++variant_.map_keys == 1) {
                variant_.name = k;
                expecting_unit_ = true;
            }
        }
        return true;
    }
    bool parse_error(std::size_t position, const std::string&, const json::exception& e) {
        error_ = reader_error(text_, position, e);
        return false;
    }

    explicit IncomingReader(std::string_view text) : text_(text) {}
    support::Result<IncomingMessageType, std::string> result() const;

private:
    enum class Top { None, Object, Array, Scalar };
    struct Variant {
        enum class Kind { None, Name, Map, Other } kind = Kind::None;
        std::string name;  // the variant's name (Name), or the map's first key (Map)
        std::size_t map_keys = 0;
        std::string unit;   // Map: what the first key's value is ("null" for a unit variant)
        std::string other;  // Other: what the value is
    };

    // Whether the value starting now at depth 1 is the variant: the first "type" value of the
    // top-level object, or the first element of the top-level array.
    bool variant_slot() {
        // This call has side effects: it counts array elements and uses up expecting_type_. It
        // must run exactly once for each value at depth 1, or result() sees a wrong element count.
        if (top_ == Top::Array) return ++elements_ == 1;
        const bool slot = top_ == Top::Object && expecting_type_;
        expecting_type_ = false;
        return slot;
    }

    // Takes a callable so that strings are quoted only where the description is kept. Depth 0 is a
    // text that is one bare value, depth 1 the variant's place, depth 2 the value inside the
    // variant map; values elsewhere are passed over.
    template <class Describe>
    bool scalar_at_depth(Describe describe) {
        if (depth_ == 0) {
            top_ = Top::Scalar;
            top_scalar_ = describe();
        } else if (depth_ == 1 && variant_slot()) {
            variant_.kind = Variant::Kind::Other;
            variant_.other = describe();
        } else if (depth_ == 2 && in_variant_map_ && expecting_unit_) {
            variant_.unit = describe();
            expecting_unit_ = false;
        }
        return true;
    }
    bool scalar(std::string description) {
        return scalar_at_depth([&] { return std::move(description); });
    }

    bool open(Top kind) {
        const char* what = kind == Top::Object ? "map" : "sequence";
        if (depth_ == 0) {
            top_ = kind;
        } else if (depth_ == 1 && variant_slot()) {
            if (kind == Top::Object) {
                variant_.kind = Variant::Kind::Map;
                // Until close() comes back to depth 1, keys and values at depth 2 belong to the
                // variant map. Without the flag, those of other nested objects would be mixed in.
                in_variant_map_ = true;
            } else {
                variant_.kind = Variant::Kind::Other;
                variant_.other = what;
            }
        } else if (depth_ == 2 && in_variant_map_ && expecting_unit_) {
            variant_.unit = what;
            expecting_unit_ = false;
        }
        ++depth_;
        return true;
    }
    bool close() {
        if (--depth_ == 1) in_variant_map_ = false;
        return true;
    }

    static support::Result<IncomingMessageType, std::string> variant_named(
        const std::string& name) {
        if (name == "Hello") return IncomingMessageType::Hello;
        if (name == "Snapshot") return IncomingMessageType::Snapshot;
        return support::fail(
            fmt::format("unknown variant `{}`, expected `Hello` or `Snapshot`", name));
    }
    support::Result<IncomingMessageType, std::string> read_variant() const {
        switch (variant_.kind) {
            case Variant::Kind::Name:
                return variant_named(variant_.name);
            case Variant::Kind::Map:
                // The map form {"type":{"Hello":null}} means the same as the plain name. An empty
                // map has 0 keys and is refused here, as is one with two.
                if (variant_.map_keys != 1) {
                    return support::fail(std::string("expected a map with a single variant key"));
                }
                // unit holds a description, not the raw value: a JSON null gives null, while the
                // JSON string "null" gives string "null" with its quotes and is refused.
                if (variant_.unit != "null") {
                    return support::fail(
                        fmt::format("invalid type: {}, expected unit", variant_.unit));
                }
                return variant_named(variant_.name);
            default:
                return support::fail(fmt::format(
                    "invalid type: {}, expected enum IncomingMessageType", variant_.other));
        }
    }

    // A view, not a copy: the caller's text has to outlive the reader, since parse_error() counts
    // lines in it.
    std::string_view text_;
    std::optional<std::string> error_;
    Top top_ = Top::None;
    std::string top_scalar_;
    int depth_ = 0;
    int type_keys_ = 0;
    bool expecting_type_ = false;
    std::size_t elements_ = 0;
    bool in_variant_map_ = false;
    bool expecting_unit_ = false;
    Variant variant_;
};

support::Result<IncomingMessageType, std::string> IncomingReader::result() const {
    // Must come first: a text cut off after {"type":"Hello" has already filled variant_ but is
    // still a syntax error.
    if (error_) return support::fail(*error_);
    switch (top_) {
        case Top::Object:
            if (type_keys_ > 1) return support::fail(std::string("duplicate field `type`"));
            if (type_keys_ == 0) return support::fail(std::string("missing field `type`"));
            return read_variant();
        case Top::Array:
            if (elements_ == 0) {
                return support::fail(std::string(
                    "invalid length 0, expected struct IncomingMessage with 1 element"));
            }
            if (elements_ > 1) return support::fail(std::string("trailing characters"));
            return read_variant();
        default:
            return support::fail(
                fmt::format("invalid type: {}, expected struct IncomingMessage", top_scalar_));
    }
}

}  // namespace

support::Result<IncomingMessageType, std::string> parse_incoming_message(
    std::string_view text) noexcept {
    try {
        IncomingReader reader(text);
        // The returned flag is not needed: a failed parse has called parse_error(), and result()
        // reports what that stored.
        json::sax_parse(text.begin(), text.end(), &reader);
        return reader.result();
    } catch (const std::exception& e) {
        // Out of memory, or a fault of the reader itself: still only a refused message.
        return support::fail(std::string("the message could not be read: ") + e.what());
    }
}

}  // namespace viewer
