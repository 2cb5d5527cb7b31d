// Builds as the server or the store lists them.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

// Build text to version text.
using BuildList = std::map<std::string, std::string>;

// Newest version first; builds whose version cannot be read come last, in build order.
std::vector<std::pair<std::string, std::string>> Builds_Newest_First(const BuildList& builds);
