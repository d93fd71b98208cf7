#pragma once

#include <string>
#include <vector>

#include "Platform/Json/JsonReader.hpp"

namespace orvel::trusted_core {

// Shared pieces of the lifecycle records' JSON coding.

// A required JSON array of strings; wrongType for another value or element.
inline std::vector<std::string> lifecycleTextList(const platform::json::JsonView& view) {
    std::vector<std::string> texts;
    for (const auto& element : view.elements()) {
        texts.push_back(element.asString());
    }
    return texts;
}

// A required JSON array of records, each decoded by its own `fromJson`.
template <typename Record>
std::vector<Record> lifecycleRecordList(const platform::json::JsonView& view) {
    std::vector<Record> records;
    for (const auto& element : view.elements()) {
        records.push_back(Record::fromJson(element));
    }
    return records;
}

template <typename Record>
platform::json::Json lifecycleJsonArray(const std::vector<Record>& records) {
    platform::json::Json array = platform::json::Json::array();
    for (const auto& record : records) {
        array.push_back(record.toJson());
    }
    return array;
}

}  // namespace orvel::trusted_core
