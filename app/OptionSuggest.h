// What a command-line word that was not understood was probably meant to be.
#pragma once

#include <string>
#include <vector>

// The known option closest to typed: the same but for letter case, or a letter or two off
// (one for short options). Empty when none is that close.
std::string OptionSuggest_Closest(const std::string& typed, const std::vector<std::string>& known);

// ": did you mean X?" to end a refusal message, or "" when meant is empty.
std::string OptionSuggest_Hint(const std::string& meant);
