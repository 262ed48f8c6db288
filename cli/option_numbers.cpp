/*
 * Checks the characters first, then converts with std::from_chars and tests the range; every
 * refusal is the same empty optional.
 */
#include "cli/option_numbers.h"

#include <charconv>

namespace {

// Refusing empty text is what turns away "5." and ".5" below, where one side of the point is
// empty.
bool allDigits(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

std::optional<long> parseWholeNumber(std::string_view text, long min, long max) {
    if (!allDigits(text)) return std::nullopt;
    long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Digits too many for a long pass the first check and are caught here as out of range.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (value < min || value > max) return std::nullopt;
    return value;
}

std::optional<double> parsePositiveDecimal(std::string_view text, double max) {
    const size_t point = text.find('.');
    // Without a point, substr takes the whole text. "1.2.3" splits into "1" and "2.3", and the
    // second part fails.
    if (!allDigits(text.substr(0, point))) return std::nullopt;
    if (point != std::string_view::npos && !allDigits(text.substr(point + 1))) return std::nullopt;
    // Digits and one point: what from_chars reads here is a plain decimal number.
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (!(value > 0) || value > max) return std::nullopt;
    return value;
}
