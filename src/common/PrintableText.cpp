/*
 * Escapes control characters in one pass, looking one byte ahead for C1 controls.
 */
#include "common/PrintableText.h"

#include <fmt/format.h>

std::string printableText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '\n') {
            out += "\\n";
        } else if (byte == '\r') {
            out += "\\r";
        } else if ((byte < 0x20 && byte != '\t') || byte == 0x7F) {
            out += fmt::format("\\x{:02x}", byte);
        } else if (byte == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // After C2 the second byte equals the code point: C2 85 is U+0085.
            out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i + 1]));
            // Skips that second byte, which would otherwise be copied raw after its escape.
            ++i;
        } else {
            out += static_cast<char>(byte);
        }
    }
    return out;
}
