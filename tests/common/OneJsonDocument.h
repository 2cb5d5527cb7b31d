// What a --json run printed on standard output: one JSON document on one
// line, and nothing else.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

// The document; null after a failure that shows what stdout held instead.
inline nlohmann::json OneJsonDocument(const std::string& out) {
    EXPECT_TRUE(out.size() > 1 && out.find('\n') == out.size() - 1)
        << "not one line: [" << out << "]";
    try {
        // parse refuses anything but whitespace after the document.
        return nlohmann::json::parse(out);
    } catch (const nlohmann::json::parse_error& e) {
        ADD_FAILURE() << "no single JSON document on stdout: " << e.what() << "\n[" << out << "]";
        return nullptr;
    }
}
