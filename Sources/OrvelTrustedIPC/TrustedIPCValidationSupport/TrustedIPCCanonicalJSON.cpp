#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCCanonicalJSON.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

namespace orvel::trusted_ipc {

namespace {

void writeNumber(const nlohmann::json& value, std::string& out) {
    if (value.is_number_integer()) {
        if (value.is_number_unsigned()) {
            out += std::to_string(value.get<std::uint64_t>());
        } else {
            out += std::to_string(value.get<std::int64_t>());
        }
        return;
    }
    const double d = value.get<double>();
    if (!std::isfinite(d)) throw TrustedIPCValidationError();
    // Integral values inside the signed 64-bit range are written as integers
    // (3.0 is "3", -0.0 is "0"); the rest in the shortest round-trip form.
    if (d == std::floor(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
        out += std::to_string(static_cast<std::int64_t>(d));
        return;
    }
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, d);
    out.append(buffer, result.ptr);
}

void write(const nlohmann::json& value, std::string& out) {
    using Type = nlohmann::json::value_t;
    switch (value.type()) {
        case Type::null: out += "null"; return;
        case Type::string: out += TrustedIPCCanonicalJSON::quote(value.get_ref<const std::string&>()); return;
        case Type::boolean: out += value.get<bool>() ? "true" : "false"; return;
        case Type::number_integer:
        case Type::number_unsigned:
        case Type::number_float: writeNumber(value, out); return;
        case Type::object: {
            std::vector<const std::string*> keys;
            keys.reserve(value.size());
            for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(&it.key());
            std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
            out += '{';
            bool first = true;
            for (const std::string* key : keys) {
                if (!first) out += ',';
                first = false;
                out += TrustedIPCCanonicalJSON::quote(*key);
                out += ':';
                write(value.at(*key), out);
            }
            out += '}';
            return;
        }
        case Type::array: {
            out += '[';
            bool first = true;
            for (const auto& element : value) {
                if (!first) out += ',';
                first = false;
                write(element, out);
            }
            out += ']';
            return;
        }
        case Type::binary:
        case Type::discarded: break;
    }
    throw TrustedIPCValidationError();
}

}  // namespace

std::string TrustedIPCCanonicalJSON::quote(std::string_view text) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 2);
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
                    out += digits[c >> 4];
                    out += digits[c & 0xf];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

std::string TrustedIPCCanonicalJSON::encode(const nlohmann::json& value) {
    std::string out;
    write(value, out);
    return out;
}

Bytes TrustedIPCCanonicalJSON::canonicalData(const nlohmann::json& value) {
    const std::string text = encode(value);
    return Bytes(text.begin(), text.end());
}

}  // namespace orvel::trusted_ipc
