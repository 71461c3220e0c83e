/*
 * Encodes bytes as standard base64 with "=" padding and decodes it leniently. Both directions
 * share one 64-character alphabet; the decoder uses a reverse table built from it at compile time.
 */
#include "util/base64.hpp"

#include <array>
#include <cstdint>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<unsigned char, 256> make_decode_table() {
    // Characters outside the alphabet map to 0, the same value as 'A'.
    std::array<unsigned char, 256> table{};  // anything not in the alphabet is 0
    for (unsigned char i = 0; i < 64; i++)
        table[static_cast<unsigned char>(kAlphabet[i])] = i;
    return table;
}

constexpr std::array<unsigned char, 256> kDecode = make_decode_table();

}  // namespace

std::string base64_encode(const void *data, size_t len) {
    if (!data || len == 0)
        return {};
    const auto *in = static_cast<const unsigned char *>(data);
    std::string out;
    out.reserve((len + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= len; i += 3) {
        // Three bytes form 24 bits, which are split into four 6-bit indexes.
        uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    size_t rest = len - i;
    // One leftover byte gives two characters and "=="; two give three and "=". For example, "M"
    // encodes to "TQ==".
    if (rest > 0) {
        uint32_t v = uint32_t{in[i]} << 16;
        if (rest == 2)
            v |= uint32_t{in[i + 1]} << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string base64_encode(std::string_view bytes) { return base64_encode(bytes.data(), bytes.size()); }

std::vector<unsigned char> base64_decode(std::string_view text) {
    while (!text.empty() && text.back() == '=')
        text.remove_suffix(1);
    size_t out_len = text.size() * 3 / 4;
    std::vector<unsigned char> out;
    out.reserve(out_len);
    uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        // Every 8 accumulated bits yield a byte. The mask keeps only the leftover bits, and
        // leftover bits at the end are dropped: "TQ" gives 12 bits, which is one byte 0x4D plus 4
        // discarded bits.
        acc = (acc << 6) | kDecode[static_cast<unsigned char>(c)];
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<unsigned char>((acc >> bits) & 0xFF));
        }
        acc &= (1u << bits) - 1;
    }
    return out;
}
