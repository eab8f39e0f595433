#include "messages.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace viewer {

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 0xf];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

std::string new_dot_message(std::string_view content, std::uint64_t creation_time,
                            std::string_view name) {
    std::string out;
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

std::string describe(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
        case json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
        case json::value_t::string: return fmt::format("string {}", v.dump());
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "value";
    }
}

support::Result<IncomingMessageType, std::string> variant_named(const std::string& name) {
    if (name == "Hello") return IncomingMessageType::Hello;
    if (name == "Snapshot") return IncomingMessageType::Snapshot;
    return support::fail(fmt::format("unknown variant `{}`, expected `Hello` or `Snapshot`", name));
}

// A variant is "Hello" / "Snapshot", or the same name as the only key of a map whose value is null.
support::Result<IncomingMessageType, std::string> read_variant(const json& v) {
    if (v.is_string()) return variant_named(v.get<std::string>());
    if (v.is_object()) {
        if (v.size() != 1) return support::fail(std::string("expected a map with a single variant key"));
        auto it = v.begin();
        if (!it.value().is_null()) {
            return support::fail(fmt::format("invalid type: {}, expected unit", describe(it.value())));
        }
        return variant_named(it.key());
    }
    return support::fail(fmt::format("invalid type: {}, expected enum IncomingMessageType", describe(v)));
}

std::string syntax_error(std::string_view text, const json::parse_error& e) {
    // The reader counts bytes; people count lines and columns.
    std::size_t line = 1, column = 1;
    const std::size_t end = std::min<std::size_t>(e.byte > 0 ? e.byte - 1 : 0, text.size());
    for (std::size_t i = 0; i < end; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    std::string what = e.what();
    if (auto p = what.find("syntax error"); p != std::string::npos) what = what.substr(p);
    return fmt::format("{} at line {} column {}", what, line, column);
}

}  // namespace

support::Result<IncomingMessageType, std::string> parse_incoming_message(std::string_view text) {
    int type_keys = 0;
    // Keys of the top-level object are seen here, so a repeated "type" is caught before the
    // reader keeps only the last one.
    const json::parser_callback_t count_type_keys = [&](int depth, json::parse_event_t event,
                                                        json& parsed) {
        if (event == json::parse_event_t::key && depth == 1 && parsed == "type") ++type_keys;
        return true;
    };
    json doc;
    try {
        doc = json::parse(text.begin(), text.end(), count_type_keys);
    } catch (const json::parse_error& e) {
        return support::fail(syntax_error(text, e));
    }
    if (doc.is_object()) {
        if (type_keys > 1) return support::fail(std::string("duplicate field `type`"));
        auto it = doc.find("type");
        if (it == doc.end()) return support::fail(std::string("missing field `type`"));
        return read_variant(*it);
    }
    if (doc.is_array()) {
        if (doc.empty()) {
            return support::fail(
                std::string("invalid length 0, expected struct IncomingMessage with 1 element"));
        }
        if (doc.size() > 1) return support::fail(std::string("trailing characters"));
        return read_variant(doc.front());
    }
    return support::fail(
        fmt::format("invalid type: {}, expected struct IncomingMessage", describe(doc)));
}

}  // namespace viewer
