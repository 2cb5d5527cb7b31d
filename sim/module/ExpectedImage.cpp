/*
 * Parses JSON into an ExpectedImage holding optional build and version numbers, a serialOffsets
 * pair, and "loader" and "firmware" lists of address/image blocks. An image is either a whole file
 * or "pattern:N", meaning N bytes from patternImage. Everything is built into a local first, so
 * any failure sets *error and returns false while leaving *image unchanged. readExpectedImage
 * reads the file and puts the path in front of any message.
 */
#include "ExpectedImage.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "SimConfig.h"

namespace vzsim {

std::vector<uint8_t> patternImage(uint32_t count) {
    std::vector<uint8_t> image(count);
    for (uint32_t i = 0; i < count; i++)
        image[i] = uint8_t(i * 7 + 1);
    return image;
}

namespace {

bool sImage(const std::string& source, std::vector<uint8_t>* image) {
    const std::string pattern = "pattern:";
    if (source.rfind(pattern, 0) == 0) {
        uint32_t count = 0;
        // Patterns larger than 64 MiB are refused.
        if (!parseNumber(source.substr(pattern.size()), &count) || count > (64u << 20))
            return false;
        *image = patternImage(count);
        return true;
    }
    // Any other source is treated as a file path; an empty file gives an empty image and still
    // succeeds.
    std::ifstream in(source, std::ios::binary);
    if (!in) return false;
    image->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool sBlocks(const nlohmann::json& doc, const char* key,
             std::map<uint32_t, std::vector<uint8_t>>* into, std::string* error) {
    if (!doc.contains(key)) return true;
    const nlohmann::json& list = doc[key];
    // The comma expression stores the message and then returns false.
    if (!list.is_array()) return *error = std::string(key) + " must be a list", false;
    for (const nlohmann::json& block : list) {
        uint32_t address = 0;
        std::vector<uint8_t> image;
        if (!block.is_object() || !block.contains("address") ||
            !jsonNumber(block["address"], &address))
            return *error = std::string("bad ") + key + " address", false;
        if (!block.contains("image") || !block["image"].is_string() ||
            !sImage(block["image"].get<std::string>(), &image))
            return *error = std::string("bad ") + key + " image", false;
        (*into)[address] = std::move(image);
    }
    return true;
}

} // namespace

bool parseExpectedImage(const std::string& json, ExpectedImage* image, std::string* error) {
    // Parsing with exceptions off turns malformed text into a discarded value instead of a thrown
    // error.
    nlohmann::json doc = nlohmann::json::parse(json, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return *error = "not a JSON object", false;
    ExpectedImage e;
    e.given = true;
    if (doc.contains("build") && !jsonNumber(doc["build"], &e.build))
        return *error = "bad build", false;
    if (doc.contains("version")) {
        const nlohmann::json& v = doc["version"];
        // The version may be given either as a string for parseVersion or as a plain number.
        bool ok = v.is_string() ? parseVersion(v.get<std::string>(), &e.version)
                                : jsonNumber(v, &e.version);
        if (!ok) return *error = "bad version", false;
    }
    if (doc.contains("serialOffsets")) {
        const nlohmann::json& o = doc["serialOffsets"];
        if (!o.is_array() || o.size() != 2 || !jsonNumber(o[0], &e.serialAddress) ||
            !jsonNumber(o[1], &e.descriptorAddress))
            return *error = "bad serialOffsets", false;
    }
    if (!sBlocks(doc, "loader", &e.loader, error) || !sBlocks(doc, "firmware", &e.firmware, error))
        return false;
    *image = std::move(e);
    return true;
}

bool readExpectedImage(const std::string& path, ExpectedImage* image, std::string* error) {
    std::ifstream in(path);
    if (!in) return *error = "cannot read " + path, false;
    std::stringstream text;
    text << in.rdbuf();
    if (!parseExpectedImage(text.str(), image, error)) return *error = path + ": " + *error, false;
    return true;
}

} // namespace vzsim
