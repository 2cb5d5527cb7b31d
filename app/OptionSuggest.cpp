/*
 * Suggests the known option nearest to a mistyped one. Both are compared in lower case by an edit
 * distance that counts a swap of neighbours as one edit. The allowed distance grows with the typed
 * length, and only a candidate within it is returned.
 */
#include "OptionSuggest.h"

#include <algorithm>
#include <cctype>

namespace {

// Lowers case byte by byte; the unsigned char cast keeps tolower defined for bytes above 127.
std::string sLower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

// Edits (insert, delete, change, swap two neighbours) that turn a into b.
size_t sDistance(const std::string& a, const std::string& b) {
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i)
        for (size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1,
                                d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            // A swap of two neighbours costs one edit instead of two: "-hlep" to "-help" is
            // distance 1.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

} // namespace

std::string OptionSuggest_Closest(const std::string& typed, const std::vector<std::string>& known) {
    // "-g" is one letter away from every short option, so short ones must match but for case.
    const size_t allowed = typed.size() <= 2 ? 0 : typed.size() <= 5 ? 1 : 2;
    const std::string lower = sLower(typed);
    std::string best;
    size_t bestDistance = allowed + 1;
    for (const std::string& option : known) {
        const size_t distance = sDistance(lower, sLower(option));
        // Strict less-than keeps the first of equally close options in known's order; when none is
        // within allowed, best stays empty.
        if (distance < bestDistance) {
            best = option;
            bestDistance = distance;
        }
    }
    return best;
}

std::string OptionSuggest_Hint(const std::string& meant) {
    return meant.empty() ? "" : ": did you mean " + meant + "?";
}
