#pragma once
// The numbers kestrel-cli's options take: plain decimal digits as a person writes them, within
// what the option can hold. What strtod and strtol also take (hexadecimal, exponents, signs,
// spaces, infinity) is refused, so that a slip is said rather than recorded.

#include <optional>
#include <string_view>

// Digits only, from `min` to `max`.
std::optional<long> parseWholeNumber(std::string_view text, long min, long max);

// Digits with at most one point between digits ("30", "2.5"), above 0 and at most `max`.
std::optional<double> parsePositiveDecimal(std::string_view text, double max);
