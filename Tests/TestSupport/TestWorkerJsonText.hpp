#pragma once

// The test worker's lines written as text, as the JSON library writes them
// (keys in order), without building a document for each: a change writes a
// record and a reply, a fold a line for every item.

#include <algorithm>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvel::sync_model::testing {

// Appends `text` as a JSON string, as the JSON library writes it. Most texts
// are identifiers, versions and digests, which need no escaping; any other
// is written by the library itself (which refuses text that is not UTF-8).
inline void appendJsonString(std::string& out, std::string_view text) {
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
        return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f && c != '"' && c != '\\';
    });
    if (!plain) {
        out += nlohmann::json(std::string(text)).dump();
        return;
    }
    out += '"';
    out += text;
    out += '"';
}

}  // namespace orvel::sync_model::testing
