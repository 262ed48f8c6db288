#pragma once
// Bytes of a path as they stand in a URI (a mail request, a trash's record, a file:// address):
// everything but letters, digits, '-', '.', '_', '~' and the characters `kept` names is written
// %XX, so that no space, '&', '?', '#' or '%' of a file name can end the path or start something
// else where those are not kept.

#include <cstring>
#include <string>

inline std::string uriEscaped(const std::string& bytes, const char* kept = "/") {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        const bool plain = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') ||
                           (b >= '0' && b <= '9') || b == '-' || b == '.' || b == '_' || b == '~' ||
                           (b != 0 && std::strchr(kept, b));
        if (plain) {
            out += c;
        } else {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 15];
        }
    }
    return out;
}
